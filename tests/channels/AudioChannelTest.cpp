// The sound channel on real sockets: sender to receiver over loopback (IPv4 and IPv6), every
// packet delivered in order, the receiver's refusals, construction failures, and the whole
// channel across the cable fixture's two network namespaces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "shared/channels/AudioReceiver.h"
#include "shared/channels/AudioSender.h"
#include "shared/channels/DatagramSocket.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/SecureChannel.h"
#include "tests/channels/ChannelTestSupport.h"
#include "tests/support/NetnsFixture.h"

namespace olvani {
namespace {

using testing::CableFamily;
using testing::eventually;
using testing::Inbox;
using testing::LoopbackFamily;
using testing::QueueGate;
using testing::stopAndWait;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

[[maybe_unused]] auto* const threadsGone =
    ::testing::AddGlobalTestEnvironment(new testing::ThreadsGoneAtExit("olvani.audio"));

Bytes key() {
  return Bytes(32, 0x5A);
}

// The n-th packet of a stream: 256 frames from frame 256 × n, the samples telling it apart.
AudioPacket nth(int n, int frames = AudioPacket::maximumFrames) {
  std::vector<std::int16_t> samples(2 * static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(n * 100 + i % 7);
  return AudioPacket(n % 2 == 0, 0.5, 48'000, 40, 256 * static_cast<std::uint64_t>(n), std::move(samples));
}

int indexOf(const AudioPacket& packet) {
  return static_cast<int>(packet.firstFrame / 256);
}

// The Host's side of a test, sending by hand: a socket on the host address and a cipher of its
// own, so that tests decide exactly what arrives and in which order.
struct HandSender {
  HandSender(const WiredAddress& link, std::string viewer, std::uint16_t port)
      : socket(openDatagramSocket(link, "test socket")), viewer(std::move(viewer)), port(port) {}

  void send(ByteView datagram) const {
    ASSERT_EQ(wq_datagram_send(socket->fd, viewer.c_str(), port, datagram.data(), datagram.size()), 0);
  }
  Bytes seal(const AudioPacket& packet) { return cipher.seal(packet.data()); }
  void sendPacket(const AudioPacket& packet) { send(seal(packet)); }

  std::shared_ptr<DiscoveryHandle> socket;
  std::string viewer;
  std::uint16_t port;
  DatagramCipher cipher{key(), audioDatagramLabel, AudioPacket::maximumSize};
};

// A receiver on loopback, the Host's hand sender beside it, and what the receiver delivered.
struct LoopbackChannel {
  explicit LoopbackChannel(const LoopbackFamily& family) : family(family) {
    receiver = AudioReceiver::create(WiredAddress("lo", family.viewer), family.host, key(),
                                     [this](const AudioPacket& packet) { received.push(packet); });
    hand = std::make_unique<HandSender>(WiredAddress("lo", family.host), family.viewer, receiver->port());
  }
  ~LoopbackChannel() {
    receiver->stop();
    receiver->queue()->sync([] {});
  }

  std::shared_ptr<AudioSender> sender() const {
    return AudioSender::create(WiredAddress("lo", family.host), family.viewer, receiver->port(), key());
  }

  // Waits for count callbacks, then for the receive queue to finish whatever it was doing, and
  // returns the indices delivered.
  std::vector<int> deliveredAfter(std::size_t count) {
    EXPECT_TRUE(received.waitFor(count)) << "only " << received.values().size() << " of " << count;
    receiver->queue()->sync([] {});
    std::vector<int> indices;
    for (const auto& packet : received.values()) indices.push_back(indexOf(packet));
    return indices;
  }

  LoopbackFamily family;
  Inbox<AudioPacket> received;
  std::shared_ptr<AudioReceiver> receiver;
  std::unique_ptr<HandSender> hand;
};

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class AudioLoopback : public ::testing::TestWithParam<LoopbackFamily> {
 protected:
  LoopbackChannel channel{GetParam()};
};

TEST_P(AudioLoopback, EveryPacketArrivesWholeAndInOrder) {
  ASSERT_GT(channel.receiver->port(), 0);
  auto sender = channel.sender();
  // In bursts of 50, each waited for: the Host sends some 190 a second, and a burst of
  // hundreds of full datagrams would overrun the socket's receive buffer.
  for (int burst = 0; burst < 4; ++burst) {
    for (int i = 1; i <= 50; ++i) sender->send(nth(50 * burst + i));
    ASSERT_TRUE(channel.received.waitFor(50 * (burst + 1)));
  }
  EXPECT_EQ(channel.deliveredAfter(200), range(1, 200));
  EXPECT_EQ(channel.received.values()[41], nth(42)) << "samples, rate, delay, volume and mute all travel";
  stopAndWait(*sender);
}

TEST_P(AudioLoopback, ManyWaitingDatagramsAreReadSixtyFourPerWakeUpAndAllDelivered) {
  {
    QueueGate gate(*channel.receiver->queue());
    for (int i = 1; i <= 150; ++i) channel.hand->sendPacket(nth(i, 16));
  }
  EXPECT_EQ(channel.deliveredAfter(150), range(1, 150));
}

// Each refused datagram sits between two good ones; only the good ones arrive, and the
// channel goes on after every refusal.
TEST_P(AudioLoopback, RefusesWhatDoesNotOpenOrDoesNotParse) {
  struct Case {
    const char* name;
    std::function<Bytes(HandSender&)> datagram;
  };
  const Case refused[] = {
      {"28 bytes", [](HandSender&) { return Bytes(28, 0); }},
      {"29 bytes, nothing sealed", [](HandSender&) { return Bytes(29, 0); }},
      {"1073 bytes", [](HandSender&) { return Bytes(AudioPacket::maximumSize + 28 + 1, 0); }},
      {"longer than any cable datagram", [](HandSender&) { return Bytes(1'200, 0); }},
      {"prefix not zero",
       [](HandSender& hand) {
         Bytes datagram = hand.seal(nth(90));
         datagram[2] = 1;
         return datagram;
       }},
      {"tag altered",
       [](HandSender& hand) {
         Bytes datagram = hand.seal(nth(90));
         datagram.back() ^= 0x40;
         return datagram;
       }},
      {"ciphertext altered",
       [](HandSender& hand) {
         Bytes datagram = hand.seal(nth(90));
         datagram[20] ^= 1;
         return datagram;
       }},
      {"sealed under the pointer channel's label",
       [](HandSender&) {
         DatagramCipher other(key(), cursorDatagramLabel, AudioPacket::maximumSize);
         for (int i = 0; i < 500; ++i) other.seal(Bytes{1});
         return other.seal(nth(90).data());
       }},
      {"authentic, but not a packet", [](HandSender& hand) { return hand.cipher.seal(Bytes(30, 7)); }},
  };
  int next = 1;
  channel.hand->sendPacket(nth(next));
  std::vector<int> expected{next};
  for (const auto& c : refused) {
    channel.hand->send(c.datagram(*channel.hand));
    channel.hand->sendPacket(nth(++next));
    expected.push_back(next);
    ASSERT_EQ(channel.deliveredAfter(expected.size()), expected) << c.name;
  }
}

TEST_P(AudioLoopback, AnAuthenticDatagramSpendsItsNumberEvenWhenItsPacketIsInvalid) {
  HandSender& hand = *channel.hand;
  const Bytes first = hand.seal(nth(1));
  const Bytes second = hand.seal(nth(2));
  const Bytes invalid = hand.cipher.seal(Bytes(30, 7));  // number 3
  const Bytes fourth = hand.seal(nth(4));
  hand.send(first);
  hand.send(invalid);
  hand.send(second);   // below the invalid one's number: refused
  hand.send(invalid);  // a replay
  hand.send(first);    // a replay
  hand.send(fourth);
  EXPECT_EQ(channel.deliveredAfter(2), (std::vector<int>{1, 4}));
}

TEST_P(AudioLoopback, NothingIsDeliveredAfterStop) {
  channel.hand->sendPacket(nth(1));
  ASSERT_EQ(channel.deliveredAfter(1), std::vector<int>{1});
  channel.receiver->stop();
  channel.receiver->queue()->sync([] {});
  channel.hand->sendPacket(nth(2));
  channel.receiver->queue()->sync([] {});
  EXPECT_EQ(channel.received.values().size(), 1u);
}

TEST_P(AudioLoopback, SenderDropsWhatIsQueuedWhenStopped) {
  auto sender = channel.sender();
  sender->send(nth(1));
  ASSERT_TRUE(channel.received.waitFor(1));
  {
    QueueGate gate(*sender->queue());
    sender->send(nth(2));
    sender->stop();
    sender->send(nth(3));
  }
  stopAndWait(*sender);
  // The hand's own numbers start at 1, which the sender has used: its first packet is refused,
  // its second arrives only if the sender sent nothing after the first.
  channel.hand->sendPacket(nth(4));
  channel.hand->sendPacket(nth(5));
  EXPECT_EQ(channel.deliveredAfter(2), (std::vector<int>{1, 5}));
}

INSTANTIATE_TEST_SUITE_P(AudioChannel, AudioLoopback, ::testing::ValuesIn(testing::loopbackFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioChannel, AuthenticDatagramFromAnotherAddressIsDropped) {
  LoopbackChannel channel(testing::loopbackFamilies[0]);
  HandSender foreign(WiredAddress("lo", "127.0.0.2"), "127.0.0.1", channel.receiver->port());
  {
    QueueGate gate(*channel.receiver->queue());
    channel.hand->sendPacket(nth(1));
    channel.hand->seal(nth(99));
    foreign.send(channel.hand->seal(nth(2)));
    channel.hand->sendPacket(nth(3));
  }
  EXPECT_EQ(channel.deliveredAfter(2), (std::vector<int>{1, 3}));
}

TEST(AudioChannel, ConstructionFailuresNameTheirCauseAndLeaveNoDescriptor) {
  auto receive = [](const AudioPacket&) {};
  const WiredAddress good("lo", "127.0.0.1");
  const WiredAddress noInterface("olvnone0", "127.0.0.1");
  const WiredAddress notNumeric("lo", "localhost");
  const int before = testing::openDescriptors();
  auto expectThrow = [](auto make, const char* text) {
    EXPECT_THAT(make, ThrowsMessage<CorvelError>(StrEq(text))) << text;
  };
  expectThrow([&] { AudioReceiver::create(noInterface, "127.0.0.1", key(), receive); },
              "Could not open the cable sound channel.");
  expectThrow([&] { AudioReceiver::create(notNumeric, "127.0.0.1", key(), receive); },
              "Could not open the cable sound channel.");
  expectThrow([&] { AudioReceiver::create(good, "127.0.0.1", Bytes(31, 1), receive); }, "Invalid datagram key.");
  expectThrow([&] { AudioReceiver::create(noInterface, "127.0.0.1", Bytes(31, 1), receive); },
              "Could not open the cable sound channel.");
  // The port is checked before anything is opened.
  expectThrow([&] { AudioSender::create(noInterface, "127.0.0.1", 0, Bytes(31, 1)); }, "Invalid sound port.");
  expectThrow([&] { AudioSender::create(noInterface, "127.0.0.1", 9, key()); },
              "Could not open the cable sound channel.");
  expectThrow([&] { AudioSender::create(good, "127.0.0.1", 9, Bytes(33, 1)); }, "Invalid datagram key.");
  // Other tests' sockets may still be closing on their queues: the count may only fall.
  EXPECT_TRUE(eventually([&] { return testing::openDescriptors() <= before; }))
      << testing::openDescriptors() << " descriptors, " << before << " before";
}

// A suite of its own, so a process of its own: a queue thread that an earlier test released can
// still be ending, and would move the count under this test.
TEST(AudioReceiverThreads, ReleasingAReceiverWithoutStopLeavesNoThreadBehind) {
  const std::size_t before = platform::DispatchQueue::liveThreads();
  {
    auto receiver = AudioReceiver::create(WiredAddress("lo", "127.0.0.1"), "127.0.0.1", key(), {});
    HandSender hand(WiredAddress("lo", "127.0.0.1"), "127.0.0.1", receiver->port());
    hand.sendPacket(nth(1));
  }
  EXPECT_TRUE(eventually([&] { return platform::DispatchQueue::liveThreads() == before; }))
      << platform::DispatchQueue::liveThreads() << " threads, " << before << " before";
}

// ---- Across the cable: two network namespaces joined by a veth pair ----------------------

class AudioAcrossTheCable : public ::testing::TestWithParam<CableFamily> {};

TEST_P(AudioAcrossTheCable, StreamReachesTheReceiverAndAForeignSourceIsDropped) {
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  const auto& family = GetParam();
  const std::string viewerAddress = net->viewer.*family.address;
  const std::string hostAddress = net->host.*family.address;
  ASSERT_EQ(net->run(net->host.ns,
                     std::string("ip addr add ") + family.foreign + family.prefix + " dev " + net->host.interface),
            0);

  Inbox<AudioPacket> received;
  std::shared_ptr<AudioReceiver> receiver;
  {
    testing::InNamespace inside(net->viewer.ns);
    ASSERT_TRUE(inside.entered());
    receiver = AudioReceiver::create(WiredAddress(net->viewer.interface, viewerAddress), hostAddress, key(),
                                     [&](const AudioPacket& packet) { received.push(packet); });
  }
  std::shared_ptr<AudioSender> sender;
  std::unique_ptr<HandSender> foreign;
  {
    testing::InNamespace inside(net->host.ns);
    ASSERT_TRUE(inside.entered());
    sender =
        AudioSender::create(WiredAddress(net->host.interface, hostAddress), viewerAddress, receiver->port(), key());
    foreign = std::make_unique<HandSender>(WiredAddress(net->host.interface, family.foreign), viewerAddress,
                                           receiver->port());
  }

  for (int i = 1; i <= 50; ++i) sender->send(nth(i));
  ASSERT_TRUE(received.waitFor(50));
  // Authentic and newer, but from an address that is not the Host's: dropped.
  {
    DatagramCipher twin(key(), audioDatagramLabel, AudioPacket::maximumSize);
    for (int i = 0; i < 100; ++i) twin.seal(Bytes{1});
    foreign->send(twin.seal(nth(99).data()));
  }
  sender->send(nth(51));
  ASSERT_TRUE(received.waitFor(51));
  receiver->queue()->sync([] {});
  std::vector<int> indices;
  for (const auto& packet : received.values()) indices.push_back(indexOf(packet));
  EXPECT_EQ(indices, range(1, 51));

  stopAndWait(*sender);
  receiver->stop();
  receiver->queue()->sync([] {});
}

INSTANTIATE_TEST_SUITE_P(AudioChannel, AudioAcrossTheCable, ::testing::ValuesIn(testing::cableFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace olvani
