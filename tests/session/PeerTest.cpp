// The Peer end to end over loopback sockets: against a raw socket playing the other end
// (handshake bytes, framing limits, refused input), and against another Peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "shared/link/Peer.h"
#include "shared/link/SystemUsage.h"
#include "tests/session/SessionTestSupport.h"

namespace olvani {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

// The Peer puts this before reasons that come from a failed check of the hello or of a received
// box. Length refusals, disconnects and local failures arrive without it, so the tests compare the
// whole text to pin down which path closed the session.
const std::string verification = "Pairing or data verification failed: ";
const std::string versionMismatch = "Version mismatch. Update both Olvani apps to the same version.";
const std::string oversized = "Rejected an oversized packet.";

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
Bytes greetingBytes() {
  return Bytes(Peer::greeting().begin(), Peer::greeting().end());
}

// Runs each test once per loopback address. The address is set before the base SetUp, since the
// Peer is already running when that returns.
class ViewerPeer : public ViewerSession, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    address = GetParam();
    ViewerSession::SetUp();
  }
};

// The order on the wire is the Viewer's key, the Host's key, the Host's greeting, then the
// Viewer's hello. Ready must not fire after the keys alone.
TEST_P(ViewerPeer, WritesItsKeyFirstAnswersTheGreetingWithItsHelloThenIsReady) {
  pairAsHost();
  EXPECT_EQ(events.ready.size(), 0u);
  host.writeFrame(Message::hello, Peer::greeting());
  const auto hello = host.readFrame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->first, rawValue(Message::hello));
  // This suffix announces a 5K panel with all three flags: the padded width stands for pieces, the
  // padded height for mixes.
  EXPECT_EQ(hello->second, bytes("Olvani/10-audio;panel=05120x02880;lossless"));
  EXPECT_TRUE(events.ready.waitFor(1));
  onQueue(queue, [&] {
    EXPECT_TRUE(peer->isEstablished());
    EXPECT_LT(peer->silentSeconds(), 1.0);
  });
}

TEST_P(ViewerPeer, WhatTheOwnerSendsFromReadyFollowsTheHello) {
  // The callback is replaced on the Peer's queue before the Host sends its key, so the handshake
  // cannot reach ready first. The message sent from within it must still come second on the wire,
  // after the hello.
  onQueue(queue, [&] { peer->onReady = [this] { peer->send(Message::brightness, BrightnessMessage::data(0.5)); }; });
  pairAsHost();
  host.writeFrame(Message::hello, Peer::greeting());
  EXPECT_EQ(host.readFrame()->first, rawValue(Message::hello));
  const auto brightness = host.readFrame();
  ASSERT_TRUE(brightness);
  EXPECT_EQ(brightness->first, rawValue(Message::brightness));
  EXPECT_EQ(brightness->second, (Bytes{0x01, 0xf4}));
}

TEST_P(ViewerPeer, NothingButTheHelloIsSentBeforeTheHelloExchange) {
  pairAsHost();
  // Sends a message on the Peer's queue ahead of the hellos and passes if the Peer is still open
  // afterwards. An early send must be dropped without ending the session.
  ASSERT_TRUE(eventually([&] {
    bool paired = false;
    onQueue(queue, [&] {
      // Pairing is done once the Viewer waits for a frame; sending then must write nothing.
      peer->send(Message::brightness, BrightnessMessage::data(1.0));
      paired = !peer->isClosed();
    });
    return paired;
  }));
  host.writeFrame(Message::hello, Peer::greeting());
  // The first frame that arrives is the hello, sealed with sequence 0: nothing came before it.
  const auto first = host.readFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, rawValue(Message::hello));
  EXPECT_TRUE(events.closes.values().empty());
}

// The ping sits between two ordinary messages. The Peer answers it itself and does not hand it to
// the owner, so three frames written make two messages received, still in order.
TEST_P(ViewerPeer, DeliversMessagesInOrderAndAnswersPings) {
  establish();
  host.writeFrame(Message::frame, bytes("WQT2 first"));
  host.writeFrame(Message::ping, {});
  host.writeFrame(Message::cursorShape, bytes("shape"));
  const auto pong = host.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, rawValue(Message::pong));
  EXPECT_TRUE(pong->second.empty());
  ASSERT_TRUE(events.messages.waitFor(2));
  const auto messages = events.messages.values();
  EXPECT_EQ(messages[0].first, Message::frame);
  EXPECT_EQ(messages[0].second, bytes("WQT2 first"));
  EXPECT_EQ(messages[1].first, Message::cursorShape);
}

// The watchdog counts whole messages: a 66 MB box that takes long to seal and to arrive on a
// loaded machine must not meet it. Its clock stands still here.
class ViewerPeerWithoutWatchdog : public ViewerPeer {
 protected:
  // The clock has to exist before the base SetUp creates the Peer that reads it. As no test here
  // advances it, no silence builds up however long a transfer takes.
  void SetUp() override {
    clock = std::make_unique<ManualClock>();
    ViewerPeer::SetUp();
  }
};

TEST_P(ViewerPeerWithoutWatchdog, LargestMessageArrivesWholeInOneCallback) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "66 MB through instrumented copies takes most of a minute under ThreadSanitizer; the "
                  "sanitizer-free and AddressSanitizer runs cover it";
#endif
  establish();
  // One byte of the plaintext limit goes to the message kind, which leaves the rest for the
  // payload.
  Bytes payload(SecureChannel::maximumPlaintext - 1);
  // Writing one byte in every 4093 keeps the fill quick and still leaves marks across the whole
  // payload, so lost or moved parts fail the comparison.
  for (std::size_t i = 0; i < payload.size(); i += 4093) payload[i] = static_cast<std::uint8_t>(i);
  const auto sealing = std::chrono::steady_clock::now();
  const Bytes box = host.seal(Message::frame, payload);
  // The Peer reads, opens and hands over the same 66 MB that the test just sealed and copied:
  // on this machine, as loaded as it is now, that takes a few times as long. Twenty times,
  // and never less than a minute, is a wide margin.
  const auto sealed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sealing);
  // Sealing that took 2 s would give 40 s, so the minute applies. Sealing that took 5 s gives 100
  // s.
  const auto limit = std::max<std::chrono::milliseconds>(60s, 20 * sealed);
  // The largest box the Peer accepts: the plaintext limit plus 28 bytes that sealing adds. The
  // length cases further down refuse one byte more.
  ASSERT_EQ(box.size(), 66'387'996u);
  host.writeBox(box);
  ASSERT_TRUE(events.messages.waitFor(1, limit))
      << "not there after " << limit.count() << " ms; sealing took " << sealed.count() << " ms";
  const auto messages = events.messages.values();
  EXPECT_EQ(messages[0].first, Message::frame);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two payloads of 66 MB.
  EXPECT_TRUE(messages[0].second == payload);
  EXPECT_TRUE(events.closes.values().empty());
}

TEST_P(ViewerPeer, PayloadsTheOwnerKeepsStayIntactWhileMoreFramesArrive) {
  establish();
  // Copies of the FrameBuffer share what the Peer received into, so holding one must keep that
  // memory from being reused for a later frame.
  std::vector<FrameBuffer> kept;
  onQueue(queue, [&] {
    peer->onMessage = [this, &kept](Message kind, const FrameBuffer& payload) {
      if (kept.size() < 3) kept.push_back(payload);
      // Records only that a message came. The bytes are checked later, through the held buffers.
      events.messages.push({kind, Bytes()});
    };
  });
  // Large and small frames, each filled with its number, so a reused buffer shows.
  constexpr int frames = 12;
  // Even numbers give 40 bytes and odd ones about 300,000, so the three kept payloads are small,
  // large, small, and nine more frames of both sizes follow while they are held.
  auto sizeOf = [](int i) { return i % 2 ? std::size_t{300'000} + static_cast<std::size_t>(i) : std::size_t{40}; };
  for (int i = 0; i < frames; ++i) host.writeFrame(Message::frame, Bytes(sizeOf(i), static_cast<std::uint8_t>(i)));
  ASSERT_TRUE(events.messages.waitFor(frames));
  onQueue(queue, [&] {
    ASSERT_EQ(kept.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(kept[i].size(), sizeOf(i));
      EXPECT_TRUE(std::all_of(kept[i].begin(), kept[i].end(), [i](std::uint8_t b) { return b == i; }))
          << "payload " << i << " changed while it was held";
    }
    // Released on the queue, where the callback also uses the vector.
    kept.clear();
  });
  EXPECT_TRUE(events.closes.values().empty());
}

// While all large payloads are held, none of their buffers can be reused, so the pool has to
// supply more than it may keep. Once they are released it must retain no more than its limit.
TEST_P(ViewerPeerWithoutWatchdog, OneHugeFrameAmongSmallOnesLeavesAtMostThePoolsLimitOfLargeBuffers) {
  establish();
  std::vector<FrameBuffer> held;
  bool holding = true;
  onQueue(queue, [&] {
    peer->onMessage = [this, &held, &holding](Message kind, const FrameBuffer& payload) {
      if (holding) held.push_back(payload);
      events.messages.push({kind, Bytes()});
    };
  });
  // One frame near the largest, more 2 MiB frames at once than the pool keeps, then small ones.
  host.writeFrame(Message::frame, Bytes(60'000'000, 1));
  // With the huge frame this makes keptLarge + 3 large buffers in use at once, three more than may
  // stay.
  const std::size_t many = FrameBufferPool::keptLarge + 2;
  for (std::size_t i = 0; i < many; ++i) host.writeFrame(Message::frame, Bytes(2 << 20, 2));
  ASSERT_TRUE(events.messages.waitFor(1 + many, 120s));
  // The callback reads both variables on this queue, so changing them here cannot overlap with a
  // message being delivered.
  onQueue(queue, [&] {
    held.clear();
    holding = false;
  });
  // These frames are not held, so their buffers go back to the pool as they are handled. They must
  // not push the idle count above the two limits together.
  for (int i = 0; i < 20; ++i) host.writeFrame(Message::frame, Bytes(100, 3));
  ASSERT_TRUE(events.messages.waitFor(1 + many + 20));
  onQueue(queue, [&] {
    const auto& pool = peer->connection()->receiveBuffers();
    EXPECT_EQ(pool->idleLargeCount(), FrameBufferPool::keptLarge);
    EXPECT_LE(pool->idleCount(), FrameBufferPool::keptLarge + FrameBufferPool::keptSmall);
  });
  EXPECT_TRUE(events.closes.values().empty());
}

struct FrameLimitCase {
  const char* name;
  bool established;
  std::uint32_t length;
};

// The allowed lengths start at 29, which is the 28 bytes of sealing and a message kind. They end
// at 256 until the hellos are exchanged and at 66,387,996 afterwards. The cases lie just outside
// these bounds or at the extremes of the 32-bit prefix.
const FrameLimitCase frameLimitCases[] = {
    {"257 before the hellos", false, 257},
    {"28 before the hellos", false, 28},
    {"0 before the hellos", false, 0},
    {"28 after the hellos", true, 28},
    {"66,387,997 after the hellos", true, 66'387'997},
    {"4 GiB after the hellos", true, 0xffffffffu},
};

class ViewerFrameLimits : public ViewerSession,
                          public ::testing::WithParamInterface<std::tuple<const char*, FrameLimitCase>> {
 protected:
  void SetUp() override {
    address = std::get<0>(GetParam());
    ViewerSession::SetUp();
  }
};

TEST_P(ViewerFrameLimits, RefusesLengthsOutsideTheirBounds) {
  const FrameLimitCase& c = std::get<1>(GetParam());
  if (c.established) {
    establish();
  } else {
    pairAsHost();
  }
  // Only the prefix is written. The refusal must come from the length alone, before the Peer waits
  // for a body or sets memory aside for it.
  host.socket.write(lengthPrefix(c.length));
  EXPECT_EQ(events.closeReason(), oversized);
}

TEST_P(ViewerPeer, ReadsA256ByteFrameBeforeTheHellos) {
  pairAsHost();
  // A hello of 256 bytes is read and opened; its padded greeting is then a version mismatch.
  Bytes payload = greetingBytes();
  // The box is 28 bytes of sealing, 1 of kind and 227 of payload, exactly the limit before the
  // hellos. The reason must be the version mismatch and not the oversized packet, which shows that
  // the box was read and opened.
  payload.resize(256 - 28 - 1, '!');
  const Bytes box = host.seal(Message::hello, payload);
  ASSERT_EQ(box.size(), 256u);
  host.writeBox(box);
  EXPECT_EQ(events.closeReason(), verification + versionMismatch);
}

// The second copy is genuine but its sequence has been used. The first must still have been
// delivered, once.
TEST_P(ViewerPeer, ReplayedBoxIsRefused) {
  establish();
  const Bytes box = host.seal(Message::frame, bytes("once"));
  host.writeBox(box);
  host.writeBox(box);
  EXPECT_EQ(events.closeReason(), verification + "Rejected replayed or out-of-order message.");
  EXPECT_EQ(events.messages.size(), 1u);
}

TEST_P(ViewerPeer, AlteredBoxFailsVerification) {
  establish();
  Bytes box = host.seal(Message::frame, bytes("payload"));
  // One flipped bit. The exact wording is left open, but the box must not be taken for a replay.
  box[20] ^= 0x40;
  host.writeBox(box);
  const std::string reason = events.closeReason();
  EXPECT_TRUE(reason.starts_with(verification)) << reason;
  EXPECT_NE(reason, verification + "Rejected replayed or out-of-order message.");
}

// A payload no buffer holds by chance: every 64-byte run of it is unique.
Bytes distinctPayload(std::size_t size) {
  Bytes payload(size);
  // With i * 7 alone the pattern would repeat every 256 bytes. Adding i / 251 shifts it: byte 0 is
  // 0, byte 256 is 1793, which is 1 after the cast.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return payload;
}

// Whether the buffer the connection lends next (the one a refused or cut frame was read into,
// as large as it was) holds any of the payload's plaintext.
bool receiveBufferHoldsPlaintext(Peer& peer, std::size_t boxSize, ByteView payload) {
  // Takes a buffer of the same size from the pool, so that it is the one just given back. It must
  // run on the Peer's queue after the close, before another frame can use that buffer.
  const FrameBuffer next = peer.connection()->receiveBuffers()->take(boxSize);
  // Samples a run of 64 bytes from every 4096 of the payload and looks for it anywhere in the
  // buffer, so it does not matter at which offset the plaintext was written.
  for (std::size_t at = 0; at + 64 <= payload.size(); at += 4096) {
    const auto run = payload.subspan(at, 64);
    if (std::search(next.begin(), next.end(), run.begin(), run.end()) != next.end()) return true;
  }
  return false;
}

// A large box is decrypted while it is still arriving, before its tag can be checked. When the tag
// then fails, the owner must get no message and the decrypted bytes must be gone from the buffer.
TEST_P(ViewerPeer, LargeBoxWhoseTagFailsAfterItWasOpenedAsItArrivedHandsNothingOn) {
  establish();
  const Bytes payload = distinctPayload(3 * Peer::sealPiece + 1000);
  Bytes box = host.seal(Message::frame, payload);
  // Changes the very last byte, so everything before it is genuine and the failure shows only once
  // the whole box is in.
  box.back() ^= 1;
  host.writeBox(box);
  EXPECT_EQ(events.closeReason(), verification + "The message failed authentication.");
  EXPECT_TRUE(events.messages.values().empty());
  onQueue(queue, [&] {
    EXPECT_FALSE(receiveBufferHoldsPlaintext(*peer, box.size(), payload))
        << "what was decrypted before the tag failed stayed in the buffer";
  });
  EXPECT_TRUE(host.socket.closesWithin(5s));
}

// Written in pieces of a few bytes to a few kilobytes, two large frames come in reads of every
// size, and each piece is decrypted while the reader waits for the next.
TEST_P(ViewerPeer, LargeFramesWrittenInSmallPiecesArriveWithTheirBytes) {
  establish();
  const Bytes first = distinctPayload(2 * Peer::sealPiece + 4093);
  const Bytes second(Peer::sealPiece + 1, 0x5e);
  for (const Bytes* payload : {&first, &second}) {
    const Bytes box = host.seal(Message::frame, *payload);
    // The prefix and the box are joined by hand because the cuts should fall in the prefix too:
    // the first write is a single byte of it.
    Bytes frame = lengthPrefix(static_cast<std::uint32_t>(box.size()));
    frame.insert(frame.end(), box.begin(), box.end());
    const std::size_t pieces[] = {1, 5, 11, 512, 4093, 3, 65'537};
    for (std::size_t written = 0, count = 0; written < frame.size(); ++count) {
      // The sizes are used in turn, and the last write is cut to what is left of the frame.
      const std::size_t piece = std::min(pieces[count % std::size(pieces)], frame.size() - written);
      host.socket.write(ByteView(frame).subspan(written, piece));
      written += piece;
    }
  }
  ASSERT_TRUE(events.messages.waitFor(2));
  const auto messages = events.messages.values();
  EXPECT_TRUE(messages[0].second == first);
  EXPECT_TRUE(messages[1].second == second);
  EXPECT_TRUE(events.closes.values().empty());
}

// The kind is a plain byte, not a Message, so that numbers without a Message, such as 0 and 12,
// can be sent.
struct BadFrameCase {
  const char* name;
  bool established;
  std::uint8_t kind;
  Bytes payload;
  std::string reason;
};

class ViewerRefusals : public ViewerSession, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(ViewerRefusals, ClosesWithTheVerificationReason) {
  const BadFrameCase& c = GetParam();
  if (c.established) {
    establish();
  } else {
    pairAsHost();
  }
  // Builds the plaintext by hand, kind byte first, and seals it with the real channel. The box
  // therefore opens correctly and is refused for its content.
  Bytes text{c.kind};
  text.insert(text.end(), c.payload.begin(), c.payload.end());
  host.writeBox(host.channel->seal(text));
  EXPECT_EQ(events.closeReason(), c.reason);
  EXPECT_TRUE(host.socket.closesWithin(5s));
}

// Before the hello, anything but the exact greeting reads as a version mismatch, even a valid
// ping. After it, each violation has its own reason. A suffix is refused here because only the
// Viewer's hello may carry one. The names become part of the test names, so they hold letters
// only.
INSTANTIATE_TEST_SUITE_P(
    Loopback, ViewerRefusals,
    ::testing::Values(
        BadFrameCase{"FrameBeforeHello", false, rawValue(Message::frame), bytes("x"), verification + versionMismatch},
        BadFrameCase{"PingBeforeHello", false, rawValue(Message::ping), {}, verification + versionMismatch},
        BadFrameCase{"GreetingOneByteOff", false, 1, bytes("Olvani/10-audiO"), verification + versionMismatch},
        BadFrameCase{"GreetingWithMore", false, 1, bytes("Olvani/10-audio;x"), verification + versionMismatch},
        BadFrameCase{"EmptyHello", false, 1, {}, verification + versionMismatch},
        BadFrameCase{"KindZero", true, 0, {}, verification + "Unknown message."},
        BadFrameCase{"KindTwelve", true, 12, {}, verification + "Unknown message."},
        BadFrameCase{"RepeatedHello", true, 1, greetingBytes(), verification + "Unexpected repeated handshake."},
        BadFrameCase{"PingWithPayload", true, rawValue(Message::ping), bytes("p"), verification + "Invalid heartbeat."},
        BadFrameCase{"PongAtViewer", true, rawValue(Message::pong), {}, verification + "Invalid heartbeat response."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ViewerPeer, AllZeroHostKeyFailsPairing) {
  ASSERT_EQ(host.socket.read(32).size(), 32u);
  host.socket.write(Bytes(32, 0));
  EXPECT_EQ(events.closeReason(), "Automatic pairing failed: Invalid automatic pairing key.");
}

// This key is not all zeros, so it needs more than the check in the test above. Only the prefix of
// the reason is compared.
TEST_P(ViewerPeer, LowOrderHostKeyFailsPairing) {
  ASSERT_EQ(host.socket.read(32).size(), 32u);
  Bytes lowOrder(32, 0);
  lowOrder[0] = 1;
  host.socket.write(lowOrder);
  EXPECT_TRUE(events.closeReason().starts_with("Automatic pairing failed: "));
}

// Ten of the 32 key bytes arrive and then the stream ends. A disconnect this early is still
// reported as such, without the pairing prefix.
TEST_P(ViewerPeer, DisconnectWithinTheKeyIsReported) {
  ASSERT_EQ(host.socket.read(32).size(), 32u);
  host.socket.write(Bytes(10, 7));
  host.socket.shutdownWrite();
  EXPECT_EQ(events.closeReason(), "Peer disconnected before the packet finished.");
}

TEST_P(ViewerPeer, DisconnectWithinALengthPrefixIsReported) {
  establish();
  host.socket.write(Bytes{0, 0});
  host.socket.shutdownWrite();
  EXPECT_EQ(events.closeReason(), "Peer disconnected before the packet finished.");
}

TEST_P(ViewerPeer, DisconnectWithinABoxIsReported) {
  establish();
  writeRawFrame(100, 50);
  host.socket.shutdownWrite();
  EXPECT_EQ(events.closeReason(), "Peer disconnected before the packet finished.");
}

// A cut stream is the other way for partly decrypted data to be left behind: the tag never
// arrives, so nothing may be delivered and the buffer must be cleared.
TEST_P(ViewerPeer, LargeBoxCutShortWhileItWasBeingOpenedIsReportedAndHandsNothingOn) {
  establish();
  // A genuine box, so its first pieces decrypt while the rest is awaited, of several pieces.
  const Bytes payload = distinctPayload(4 * Peer::sealPiece);
  const Bytes box = host.seal(Message::frame, payload);
  host.socket.write(lengthPrefix(static_cast<std::uint32_t>(box.size())));
  // Half of a box of more than four pieces spans at least two whole pieces, so there is something
  // to decrypt before the end of the stream.
  host.socket.write(ByteView(box).first(box.size() / 2));
  host.socket.shutdownWrite();
  EXPECT_EQ(events.closeReason(), "Peer disconnected before the packet finished.");
  EXPECT_TRUE(events.messages.values().empty());
  onQueue(queue, [&] {
    EXPECT_FALSE(receiveBufferHoldsPlaintext(*peer, box.size(), payload))
        << "the part decrypted before the stream ended stayed in the buffer";
  });
}

TEST_P(ViewerPeer, ClosesOnceWithTheFirstReason) {
  establish();
  // All three calls run in one block on the queue, so nothing comes between them. The second close
  // must not replace the first reason or call back again, and the send after it must do nothing.
  onQueue(queue, [&] {
    peer->close("first");
    peer->close("second");
    peer->send(Message::brightness, BrightnessMessage::data(0.5));
  });
  EXPECT_EQ(events.closeReason(), "first");
  EXPECT_TRUE(host.socket.closesWithin(5s));
  EXPECT_EQ(events.closes.size(), 1u);
}

TEST_P(ViewerPeer, DroppedPeerCallsNothingBack) {
  establish();
  onQueue(queue, [&] { peer.reset(); });
  host.writeFrame(Message::frame, bytes("late"));
  // Nothing is expected to arrive, so there is no event to wait for. The pause gives a wrong
  // callback time to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.messages.size(), 0u);
  EXPECT_EQ(events.closes.size(), 0u);
}

// The owner forgets the session inside one of its callbacks, as an engine does when a session
// ends: the Peer must finish that call on a live object, end the session and call nothing more.
struct ForgetCase {
  const char* name;
  enum class In { close, ready, message } in;
  enum class Ending { none, ownerCloses, hostLeaves, message } ending;
};

// Each row names the callback that drops the Peer and the event that leads to it. Where forgetting
// happens in onReady, the handshake itself is the event, hence no ending.
const ForgetCase forgetCases[] = {
    {"OwnerClosesAndForgetsInOnClose", ForgetCase::In::close, ForgetCase::Ending::ownerCloses},
    {"HostLeavesAndOwnerForgetsInOnClose", ForgetCase::In::close, ForgetCase::Ending::hostLeaves},
    {"OwnerForgetsInOnReady", ForgetCase::In::ready, ForgetCase::Ending::none},
    {"OwnerForgetsInOnMessage", ForgetCase::In::message, ForgetCase::Ending::message},
};

class ViewerForgotten : public ViewerSession, public ::testing::WithParamInterface<ForgetCase> {};

TEST_P(ViewerForgotten, InItsOwnCallbackEndsTheSessionOnALiveObject) {
  const ForgetCase& c = GetParam();
  Inbox<int> forgotten;
  onQueue(queue, [&] {
    // Like an engine's, every callback holds something of its owner's: a callback released
    // twice, or run after the Peer is gone, drops it twice, which AddressSanitizer sees.
    const auto owner = std::make_shared<int>(0);
    // The push comes after the reset on purpose. By then the fixture's pointer is gone, and
    // reaching the push needs the callback and its captures to be alive still.
    auto forget = [this, &forgotten] {
      peer.reset();
      forgotten.push(1);
    };
    // Replaces the callbacks with ones that record as before and then forget in the chosen one.
    peer->onReady = [this, owner, forget, c] {
      events.ready.push(1);
      if (c.in == ForgetCase::In::ready) forget();
    };
    peer->onMessage = [this, owner, forget, c](Message kind, const FrameBuffer& payload) {
      events.messages.push({kind, Bytes(payload.begin(), payload.end())});
      if (c.in == ForgetCase::In::message) forget();
    };
    peer->onClose = [this, owner, forget, c](const std::string& reason) {
      events.closes.push(reason);
      if (c.in == ForgetCase::In::close) forget();
    };
  });
  if (c.in == ForgetCase::In::ready) {
    // Forgotten as it becomes ready, the Peer may be gone before its hello is written.
    pairAsHost();
    host.writeFrame(Message::hello, Peer::greeting());
  } else {
    establish();
  }
  switch (c.ending) {
    case ForgetCase::Ending::none:
      break;
    case ForgetCase::Ending::ownerCloses:
      // The pointer is tested on the queue, where the callbacks reset it.
      onQueue(queue, [&] {
        if (peer) peer->close("forgotten");
      });
      break;
    case ForgetCase::Ending::hostLeaves:
      host.socket.close();
      break;
    case ForgetCase::Ending::message:
      host.writeFrame(Message::frame, bytes("WQT2"));
      break;
  }
  ASSERT_TRUE(forgotten.waitFor(1));
  // When the Host closed its own socket there is no open end left on which to watch the Viewer's
  // side close.
  if (c.ending != ForgetCase::Ending::hostLeaves) {
    EXPECT_TRUE(host.socket.closesWithin(10s)) << "the forgotten session's connection stayed open";
  }
  onQueue(queue, [&] { EXPECT_EQ(peer, nullptr); });
  // Dropping the Peer in onReady or onMessage need not produce a close event, but no case may
  // produce two.
  EXPECT_LE(events.closes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Owner, ViewerForgotten, ::testing::ValuesIn(forgetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The owner's own call ends the session from inside its callback, as a send that cannot be
// sealed does: the callback must run to its end on what it captured.
struct ClosedInCallbackCase {
  const char* name;
  bool inReady;
};

const ClosedInCallbackCase closedInCallbackCases[] = {{"InOnReady", true}, {"InOnMessage", false}};

class ViewerClosedByItsOwner : public ViewerSession, public ::testing::WithParamInterface<ClosedInCallbackCase> {};

TEST_P(ViewerClosedByItsOwner, CallbackRunsToItsEndOnWhatItCaptured) {
  const bool inReady = GetParam().inReady;
  Inbox<std::string> finished;
  onQueue(queue, [&] {
    // The string lives in the closure through a shared pointer and is read after the failing send.
    // If closing the session destroyed the running callback, that read would touch freed memory.
    // The payload is static so that its 66 MB are built once for both cases.
    auto failingSend = [this, &finished, owner = std::make_shared<std::string>("owner's session")] {
      // One byte over what a message may carry: sealing it fails and closes the session.
      static const Bytes oversized(SecureChannel::maximumPlaintext + 1);
      peer->send(Message::frame, oversized);
      finished.push(*owner);
    };
    if (inReady) {
      peer->onReady = failingSend;
    } else {
      peer->onMessage = [failingSend](Message, const FrameBuffer&) { failingSend(); };
    }
  });
  if (inReady) {
    pairAsHost();
    host.writeFrame(Message::hello, Peer::greeting());
  } else {
    establish();
    host.writeFrame(Message::frame, bytes("WQT2"));
  }
  ASSERT_TRUE(finished.waitFor(1));
  EXPECT_EQ(finished.values().front(), "owner's session");
  ASSERT_TRUE(events.closes.waitFor(1));
  // A failure to seal is the sender's own, so the reason comes without the verification prefix.
  EXPECT_EQ(events.closes.values().front(), "Message exceeds protocol limits.");
  EXPECT_TRUE(host.socket.closesWithin(10s));
}

INSTANTIATE_TEST_SUITE_P(Owner, ViewerClosedByItsOwner, ::testing::ValuesIn(closedInCallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ViewerPeer, PathDescriptionNamesTheLink) {
  const std::string expected = std::string("bound to lo \u00b7 ") + GetParam();
  onQueue(queue, [&] { EXPECT_EQ(peer->pathDescription(), expected); });
  const Peer::Queue otherQueue = DispatchQueue::create("test.session.path");
  // This Peer has no connection and is not started, so the description must come from the
  // WiredAddress alone.
  auto other = Peer::create(nullptr, std::nullopt, false, WiredAddress("en5", "169.254.7.9", 0), otherQueue);
  EXPECT_EQ(other->pathDescription(), "bound to en5 \u00b7 169.254.7.9");
}

INSTANTIATE_TEST_SUITE_P(Loopback, ViewerPeer, ::testing::Values("127.0.0.1", "::1"));
INSTANTIATE_TEST_SUITE_P(Loopback, ViewerPeerWithoutWatchdog, ::testing::Values("127.0.0.1", "::1"));
INSTANTIATE_TEST_SUITE_P(Loopback, ViewerFrameLimits,
                         ::testing::Combine(::testing::Values("127.0.0.1", "::1"),
                                            ::testing::ValuesIn(frameLimitCases)));

// The watchdog against a clock the test moves: the timer still ticks every 2 s, the silence is
// what the clock says.
class ViewerWatchdog : public ViewerSession {
 protected:
  void SetUp() override {
    clock = std::make_unique<ManualClock>();
    ViewerSession::SetUp();
  }
};

// The clock is moved to 9.9 s and the wait of 2.5 s real time covers at least one tick, which must
// not close. At 10.1 s the next tick must, and it comes within 2 s, inside the wait of 3 s.
TEST_F(ViewerWatchdog, ClosesASessionWithoutHellosAfterTenSeconds) {
  pairAsHost();
  clock->advanceSeconds(9.9);
  EXPECT_EQ(events.closeReason(2500ms), "") << "closed before ten seconds";
  clock->advanceSeconds(0.2);
  EXPECT_EQ(events.closeReason(3s), Peer::silentReason());
}

// Received messages restart the count. After the ping at 3 s the silence is measured from there,
// so 14.9 s more must leave the session open and 15.1 s must close it.
TEST_F(ViewerWatchdog, ClosesAfterFifteenSilentSecondsAndCountsThem) {
  establish();
  clock->advanceSeconds(3);
  onQueue(queue, [&] { EXPECT_DOUBLE_EQ(peer->silentSeconds(), 3.0); });
  host.writeFrame(Message::ping, {});
  // Waiting for the pong makes sure the ping was handled before the silence is read. The clock
  // stands still meanwhile, so the value is exactly 0.
  ASSERT_TRUE(host.readFrame());  // its pong: the ping counted as received
  onQueue(queue, [&] { EXPECT_DOUBLE_EQ(peer->silentSeconds(), 0.0); });
  clock->advanceSeconds(14.9);
  EXPECT_EQ(events.closeReason(2500ms), "");
  clock->advanceSeconds(0.2);
  EXPECT_EQ(events.closeReason(3s), Peer::silentReason());
}

// Pre-shared keys: the ends exchange nonces instead of public keys.
class ViewerWithKey : public ViewerSession {
 protected:
  void SetUp() override {
    key = Bytes(32, 0x5c);
    ViewerSession::SetUp();
  }
};

TEST_F(ViewerWithKey, PairsWithNoncesAndTheGivenKey) {
  const Bytes viewerNonce = host.socket.read(32);
  ASSERT_EQ(viewerNonce.size(), 32u);
  const Bytes hostNonce = SecureChannel::randomKey();
  host.socket.write(hostNonce);
  // Both ends must join the nonces in the same order, the Viewer's first, or they would not derive
  // the same keys. The last argument to SecureChannel marks the Host's end. Reading the Viewer's
  // hello afterwards proves that the keys agree.
  Bytes challenge = viewerNonce;
  challenge.insert(challenge.end(), hostNonce.begin(), hostNonce.end());
  host.channel = std::make_unique<SecureChannel>(*key, challenge, true);
  host.writeFrame(Message::hello, Peer::greeting());
  const auto hello = host.readFrame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->first, rawValue(Message::hello));
  EXPECT_TRUE(events.ready.waitFor(1));
}

class ViewerWithShortKey : public ViewerSession {
 protected:
  void SetUp() override {
    key = Bytes(31, 1);
    ViewerSession::SetUp();
  }
};

// The short key does not stop the session at the start: the Viewer still sends its 32 bytes, and
// the failure is reported once the Host's have arrived.
TEST_F(ViewerWithShortKey, EndsThePairingWithTheKeyLengthReason) {
  ASSERT_EQ(host.socket.read(32).size(), 32u);
  host.socket.write(Bytes(32, 3));
  EXPECT_EQ(events.closeReason(), "Pairing requires a 256-bit key and fresh randomness from both peers.");
}

// A Host Peer on an outgoing connection, and a raw Viewer socket that accepted it.
class HostPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = DispatchQueue::create("test.session.host");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one. This lets several tests run at the
    // same time.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t size = sizeof address;
    // Reads back the port the system chose, which the Peer needs for its connection.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    onQueue(queue, [&] {
      auto connection = CableConnection::create("127.0.0.1", ntohs(address.sin_port), WiredAddress("lo", "127.0.0.1"));
      peer = Peer::create(connection, std::nullopt, true, WiredAddress("lo", "127.0.0.1"), queue);
      events.attach(*peer);
      peer->start();
    });
    // Blocks until the Peer connects, so it has to follow start(). The listening socket is not
    // needed after this one connection.
    viewer.socket = RawSocket(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(fd);
  }
  void TearDown() override {
    // The Peer is closed and released on its own queue, so this cannot overlap with one of its
    // callbacks.
    onQueue(queue, [&] {
      peer->close("test over");
      peer.reset();
    });
  }

  // Sends the Viewer's key, reads the Host's and its hello.
  void pairAsViewer() {
    // The Viewer's key has to go first, because the Host sends its own only after accepting it.
    AutomaticKeyExchange exchange;
    viewer.socket.write(exchange.publicKey());
    const Bytes hostKey = viewer.socket.read(32);
    ASSERT_EQ(hostKey.size(), 32u);
    viewer.channel = exchange.channel(hostKey, false);
    const auto hello = viewer.readFrame();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->first, rawValue(Message::hello));
    // The Host's hello is the bare greeting, without any token.
    ASSERT_EQ(hello->second, greetingBytes());
  }

  std::shared_ptr<DispatchQueue> queue;
  std::shared_ptr<Peer> peer;
  PeerEvents events;
  RawEnd viewer;
};

TEST_F(HostPeer, RecordsTheViewersPanelAndFlags) {
  pairAsViewer();
  // Sent as 04096x2304 with lossless. The unpadded height must leave mixes off while pieces is on.
  viewer.writeFrame(Message::hello, ViewerHello{PanelSize::retina4K, true, true, false}.data(Peer::greeting()));
  ASSERT_TRUE(events.ready.waitFor(1));
  onQueue(queue, [&] {
    EXPECT_EQ(peer->panel, PanelSize::retina4K);
    EXPECT_TRUE(peer->lossless);
    EXPECT_TRUE(peer->pieces);
    EXPECT_FALSE(peer->mixes);
  });
}

// The hello is well formed and only the panel is unsupported, so the reason is a sentence for the
// user and not a verification failure.
TEST_F(HostPeer, ClosesOnAnUnsupportedPanelWithoutTheVerificationPrefix) {
  pairAsViewer();
  viewer.writeFrame(Message::hello, ViewerHello{{2560, 1440}, false, false, false}.data(Peer::greeting()));
  const std::string reason = events.closeReason();
  EXPECT_EQ(reason, (PanelSize{2560, 1440}).unsupportedMessage());
  EXPECT_NE(reason.find("2560 \u00d7 1440"), std::string::npos);
}

TEST_F(HostPeer, RefusesAMalformedViewerHello) {
  pairAsViewer();
  viewer.writeFrame(Message::hello, bytes("Olvani/10-audio;lossless;lossless"));
  EXPECT_EQ(events.closeReason(), verification + versionMismatch);
}

// Heartbeats go one way: the Host pings and the Viewer answers. A ping at the Host is as wrong as
// a pong at the Viewer.
TEST_F(HostPeer, RefusesPingsFromTheViewer) {
  pairAsViewer();
  viewer.writeFrame(Message::hello, ViewerHello{}.data(Peer::greeting()));
  ASSERT_TRUE(events.ready.waitFor(1));
  viewer.writeFrame(Message::ping, {});
  EXPECT_EQ(events.closeReason(), verification + "Invalid heartbeat.");
}

// Large payloads are sealed in pieces on two threads: the boxes are those one core seals, in
// order, so the other end opens them in one piece.
TEST_F(HostPeer, FramesSealedInPiecesOpenAsWholeBoxes) {
  pairAsViewer();
  viewer.writeFrame(Message::hello, ViewerHello{}.data(Peer::greeting()));
  ASSERT_TRUE(events.ready.waitFor(1));
  // The smallest size above one piece, one byte short of two pieces, and several pieces with a
  // short last one.
  const std::size_t sizes[] = {Peer::sealPiece + 1, 2 * Peer::sealPiece - 1, 5 * Peer::sealPiece + 4097};
  std::vector<Bytes> payloads;
  for (const std::size_t size : sizes) payloads.push_back(distinctPayload(size));
  // Sent back to back without waiting, so sealing one payload may still be under way when the next
  // is queued. They must leave in the order of the calls.
  onQueue(queue, [&] {
    for (const Bytes& payload : payloads) peer->send(Message::frame, payload);
  });
  for (const Bytes& payload : payloads) {
    const auto frame = viewer.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, rawValue(Message::frame));
    EXPECT_TRUE(frame->second == payload) << payload.size();
  }
}

TEST_F(HostPeer, SendsNoKeyOfItsOwnToARefusedViewerKey) {
  viewer.socket.write(Bytes(32, 0));
  EXPECT_EQ(events.closeReason(), "Automatic pairing failed: Invalid automatic pairing key.");
  // Reading no bytes here means that the stream ended. The refusal has to come before the Host's
  // key is written.
  EXPECT_EQ(viewer.socket.read(1).size(), 0u) << "the Host wrote something after refusing the key";
}

class PeerPair : public PeerPairSession, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    address = GetParam();
    PeerPairSession::SetUp();
  }
};

TEST_P(PeerPair, BothEndsBecomeReadyAndCarryMessagesBothWays) {
  ASSERT_TRUE(viewerEvents.ready.waitFor(1));
  ASSERT_TRUE(hostEvents.ready.waitFor(1));
  onQueue(queue, [&] {
    EXPECT_EQ(host->panel, PanelSize::fiveK);
    EXPECT_TRUE(host->lossless && host->pieces && host->mixes);
    // The ids count up from 1, so a lost, repeated or reordered acknowledgement shows as a
    // mismatch with its index.
    for (std::uint64_t id = 1; id <= 20; ++id) {
      viewer->send(Message::acknowledgement, FrameAcknowledgement(id, id * 10, id * 20).data());
    }
    host->send(Message::frame, bytes("WQ5K"));
  });
  ASSERT_TRUE(hostEvents.messages.waitFor(20));
  ASSERT_TRUE(viewerEvents.messages.waitFor(1));
  const auto acks = hostEvents.messages.values();
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].first, Message::acknowledgement);
    EXPECT_EQ(FrameAcknowledgement::fromData(acks[i].second)->id, i + 1);
  }
  EXPECT_EQ(viewerEvents.messages.values()[0].second, bytes("WQ5K"));
}

TEST_P(PeerPair, LargeFramesSealedInPiecesArriveWholeAndInOrderAmongSmallOnes) {
  ASSERT_TRUE(viewerEvents.ready.waitFor(1));
  ASSERT_TRUE(hostEvents.ready.waitFor(1));
  // Sizes around the sealing piece, and a few pieces long.
  const std::size_t sizes[] = {Peer::sealPiece - 1, Peer::sealPiece, Peer::sealPiece + 1, 3 * Peer::sealPiece + 17, 5};
  std::vector<Bytes> payloads;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    Bytes payload(sizes[i]);
    // The frame's index is part of the pattern, so one frame's bytes cannot pass for another's.
    for (std::size_t at = 0; at < payload.size(); ++at) payload[at] = static_cast<std::uint8_t>(at * 7 + i + at / 4099);
    payloads.push_back(std::move(payload));
  }
  Inbox<CableSendTiming> written;
  onQueue(queue, [&] {
    for (const Bytes& payload : payloads) {
      host->send(Message::frame, payload, [&](CableSendTiming timing) { written.push(timing); });
      // A small message after each large one must not overtake it while that is sealed in pieces.
      // Frame i therefore arrives at index 2 * i and its companion right behind it. The text is no
      // valid brightness payload: the Peer passes payloads on without reading them.
      host->send(Message::brightness, bytes("between"));
    }
  });
  ASSERT_TRUE(viewerEvents.messages.waitFor(2 * payloads.size()));
  const auto messages = viewerEvents.messages.values();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(messages[2 * i].first, Message::frame);
    EXPECT_TRUE(messages[2 * i].second == payloads[i]) << "frame " << i << " of " << sizes[i] << " bytes";
    EXPECT_EQ(messages[2 * i + 1].second, bytes("between"));
  }
  // Each send reports its own timing. Waiting for all of them also keeps the inbox alive until the
  // callbacks that refer to it have run.
  EXPECT_TRUE(written.waitFor(payloads.size()));
  EXPECT_TRUE(viewerEvents.closes.values().empty());
}

TEST_P(PeerPair, WriteTimingsArriveAfterEachFrameIsWritten) {
  ASSERT_TRUE(viewerEvents.ready.waitFor(1));
  Inbox<CableSendTiming> timings;
  onQueue(queue,
          [&] { viewer->send(Message::usage, SystemUsage{}.data(), [&](CableSendTiming t) { timings.push(t); }); });
  ASSERT_TRUE(timings.waitFor(1));
  // Only the arrival of the timing matters. A small write may take too little time to measure, so
  // zero is allowed.
  EXPECT_GE(timings.values()[0].writeMilliseconds, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerPair, ::testing::Values("127.0.0.1", "::1"));

class PeerPairWithKey : public PeerPairSession {
 protected:
  // Both Peers get the same key before they are created, so they pair with nonces instead of
  // public keys.
  void SetUp() override {
    key = Bytes(32, 0x21);
    PeerPairSession::SetUp();
  }
};

TEST_F(PeerPairWithKey, BothEndsBecomeReady) {
  ASSERT_TRUE(viewerEvents.ready.waitFor(1));
  ASSERT_TRUE(hostEvents.ready.waitFor(1));
}

}  // namespace
}  // namespace olvani
