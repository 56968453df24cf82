// Sealed boxes: sequence, replay, size and direction, and both ways of pairing.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/CryptoError.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/SecureChannel.h"

namespace olvani {
namespace {

// Two channels built from one key and challenge, one as host and one as viewer, seal and open
// against each other, and the tests compare whole boxes, sequence counters and refusal texts. A
// box is a 12-byte nonce holding the sequence, the ciphertext, and a 16-byte tag; a receiver takes
// it only when the nonce is its own next sequence. The one-call seal is the reference that sealing
// into a given buffer and in lanes on two threads must match byte for byte. Since the counters
// live in the channels, the order of seals within a test matters, and a refused box must leave the
// receive counter where it was.
Bytes filled(std::size_t size, std::uint8_t value) {
  return Bytes(size, value);
}

// The text of whatever f throws; empty when it throws nothing.
template <typename F>
std::string thrownText(F&& f) {
  // Something thrown that doesn't derive from std::exception passes through to gtest and fails the
  // test.
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

// gtest builds this afresh for each test, so both counters start at 0. The key and challenge are
// declared before the channels because members are initialised in that order.
struct ChannelPair : ::testing::Test {
  Bytes key = filled(32, 0x42);
  Bytes challenge = filled(64, 0x17);
  // The last argument is the only difference between the two ends: true makes the host, false the
  // viewer.
  SecureChannel host{key, challenge, true};
  SecureChannel viewer{key, challenge, false};
};

TEST_F(ChannelPair, FirstBoxCarriesSequenceZeroAndTheSizesAddUp) {
  const Bytes box = host.seal(asBytes("hello"));
  ASSERT_EQ(box.size(), 12u + 5u + 16u);
  EXPECT_EQ(Bytes(box.begin(), box.begin() + 12), Bytes(12, 0));
  const Bytes second = host.seal(asBytes("x"));
  // The sequence is big-endian, so the second box, sequence 1, shows its 1 in the last nonce byte.
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 12), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(host.sendSequence(), 2u);
  EXPECT_EQ(viewer.open(box), Bytes(asBytes("hello").begin(), asBytes("hello").end()));
  EXPECT_EQ(viewer.open(second), Bytes{'x'});
}

TEST_F(ChannelPair, EachDirectionOpensOnlyAtTheOtherEnd) {
  const Bytes fromHost = host.seal(asBytes("to viewer"));
  const Bytes fromViewer = viewer.seal(asBytes("to host"));
  // Both ends are still at sequence 0 and both boxes carry nonce 0, so the sequence check can't be
  // what refuses them. The two directions must be told apart by something other than the nonce.
  EXPECT_THROW(host.open(fromHost), platform::CryptoError);
  EXPECT_THROW(viewer.open(fromViewer), platform::CryptoError);
  EXPECT_EQ(host.receiveSequence(), 0u);
  // The failed attempts used no sequence, so the same boxes still open at the proper ends.
  EXPECT_NO_THROW(viewer.open(fromHost));
  EXPECT_NO_THROW(host.open(fromViewer));
}

TEST_F(ChannelPair, ReorderedAndReplayedBoxesAreRefusedBeforeDecryption) {
  const Bytes first = host.seal(asBytes("a"));
  const Bytes second = host.seal(asBytes("b"));
  // The viewer expects 0 and this box carries 1.
  EXPECT_EQ(thrownText([&] { viewer.open(second); }), "Rejected replayed or out-of-order message.");
  EXPECT_EQ(viewer.open(first), Bytes{'a'});
  // Now the viewer expects 1 and the box carries 0. Neither refusal moves the counter, which is
  // why the second box opens next.
  EXPECT_EQ(thrownText([&] { viewer.open(first); }), "Rejected replayed or out-of-order message.");
  EXPECT_EQ(viewer.open(second), Bytes{'b'});
  EXPECT_EQ(viewer.receiveSequence(), 2u);
}

TEST_F(ChannelPair, AlteredBoxFailsAuthenticationAndChangesNothing) {
  const Bytes box = host.seal(asBytes("payload"));
  // Every byte after the nonce is covered by the tag: ciphertext and tag alike.
  for (std::size_t at : {std::size_t{12}, std::size_t{18}, box.size() - 16, box.size() - 1}) {
    Bytes altered = box;
    altered[at] ^= 0x01;
    EXPECT_THROW(viewer.open(altered), platform::CryptoError) << at;
    EXPECT_EQ(viewer.receiveSequence(), 0u);
  }
  // One more byte moves the split: the last 16 bytes are taken as the tag, so the true tag's first
  // byte would count as ciphertext.
  Bytes resized = box;
  resized.push_back(0);
  EXPECT_THROW(viewer.open(resized), platform::CryptoError);
  EXPECT_EQ(viewer.open(box), Bytes(asBytes("payload").begin(), asBytes("payload").end()));
}

TEST_F(ChannelPair, BoxSizeBoundsAreChecked) {
  // 28 bytes are a nonce and a tag with no plaintext between. The zero nonce is the one expected,
  // so the size alone causes the refusal; 29 is the least that opens.
  EXPECT_EQ(thrownText([&] { viewer.open(Bytes(28, 0)); }), "Invalid encrypted packet size.");
  EXPECT_EQ(thrownText([&] { viewer.open(Bytes()); }), "Invalid encrypted packet size.");
  EXPECT_EQ(thrownText([&] { viewer.open(Bytes(SecureChannel::maximumBox + 1, 0)); }),
            "Invalid encrypted packet size.");
  const Bytes smallest = host.seal(Bytes{9});
  ASSERT_EQ(smallest.size(), 29u);
  EXPECT_EQ(viewer.open(smallest), Bytes{9});
}

TEST_F(ChannelPair, LargestPlaintextSealsAndOneMoreByteDoesNot) {
  const Bytes largest(SecureChannel::maximumPlaintext, 0x5a);
  const Bytes box = host.seal(largest);
  EXPECT_EQ(box.size(), SecureChannel::maximumBox);
  EXPECT_EQ(viewer.open(box), largest);

  const Bytes tooLarge(SecureChannel::maximumPlaintext + 1, 0);
  EXPECT_EQ(thrownText([&] { host.seal(tooLarge); }), "Message exceeds protocol limits.");
  // Head and body count together: 1 byte and a full-size body are one over the limit, though each
  // alone would fit.
  EXPECT_EQ(thrownText([&] { host.seal(Bytes{1}, Bytes(SecureChannel::maximumPlaintext, 0)); }),
            "Message exceeds protocol limits.");
  EXPECT_EQ(host.sendSequence(), 1u) << "a refused seal must not use up a sequence number";
}

TEST_F(ChannelPair, HeadAndBodySealAsOneAndOpenSplitGivesThemBack) {
  const Bytes joined = host.seal(Bytes{7, 1, 2, 3});
  // A fresh host is needed because the fixture's has already used sequence 0; its next box would
  // carry nonce 1 and could not equal the first.
  SecureChannel otherHost(key, challenge, true);
  EXPECT_EQ(otherHost.seal(Bytes{7}, Bytes{1, 2, 3}), joined);
  const auto split = viewer.openSplit(joined);
  EXPECT_EQ(split.first, 7);
  EXPECT_EQ(split.rest, (Bytes{1, 2, 3}));
}

TEST_F(ChannelPair, SealedIntoAGivenBufferAndOpenedInPlaceMatchesTheJoinedBox) {
  SecureChannel otherHost(key, challenge, true);
  const Bytes joined = otherHost.seal(Bytes{7, 1, 2, 3});
  Bytes box(SecureChannel::boxSize(Bytes{7}, Bytes{1, 2, 3}));
  // The buffer has to be exactly boxSize long, here 12 + 4 + 16 = 32 bytes.
  host.sealInto(Bytes{7}, Bytes{1, 2, 3}, box);
  EXPECT_EQ(box, joined);

  // The returned span points into box, so it is valid only as long as box is, and the ciphertext
  // is overwritten.
  const std::span<std::uint8_t> plaintext = viewer.openInPlace(box);
  EXPECT_EQ(plaintext.data(), box.data() + SecureChannel::nonceSize) << "opened where the ciphertext lay";
  EXPECT_EQ(Bytes(plaintext.begin(), plaintext.end()), (Bytes{7, 1, 2, 3}));
  EXPECT_EQ(viewer.receiveSequence(), 1u);
}

TEST_F(ChannelPair, ABoxThatFailsToOpenInPlaceLeavesNoPlaintextAndNoSequenceUsed) {
  const Bytes secret(4096, 0x5c);
  Bytes box = host.seal(secret);
  // Only the tag is damaged, so the ciphertext would still decrypt to the true secret. That makes
  // any plaintext left behind recognisable below.
  box.back() ^= 1;
  EXPECT_THROW(viewer.openInPlace(box), platform::CryptoError);
  EXPECT_EQ(std::search(box.begin(), box.end(), secret.begin(), secret.begin() + 64), box.end())
      << "unauthenticated plaintext stayed in the buffer";
  EXPECT_EQ(viewer.receiveSequence(), 0u);

  Bytes replayed = host.seal(secret);
  // This is the host's second box, sequence 1, while the viewer still waits for 0.
  EXPECT_EQ(thrownText([&] { viewer.openInPlace(replayed); }), "Rejected replayed or out-of-order message.");
}

TEST_F(ChannelPair, BoxesOpenedPieceByPieceGiveTheSameBytesWhateverThePieces) {
  Bytes secret(10'000);
  // i * 31 alone repeats every 256 bytes; the i / 97 term shifts the pattern, so bytes put down at
  // the wrong offset would show.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 31 + i / 97);
  // Pieces that end inside the nonce, on it, inside the tag, and the whole box at once.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{12}, std::size_t{13}, std::size_t{4096}, std::size_t{20'000}}) {
    SCOPED_TRACE(piece);
    Bytes box = host.seal(secret);
    SecureChannel::Opening opening(viewer, box);
    for (std::size_t count = 0; count < box.size();) {
      // arrived takes the running total, not the size of the new piece. For the 10,028-byte box
      // and pieces of 4096 the calls are 4096, 8192 and 10,028.
      count = std::min(count + piece, box.size());
      opening.arrived(count);
    }
    // The bytes are unauthenticated until finish has checked the tag, and only a finished box
    // moves the sequence. Six piece sizes therefore leave the counter at 6.
    const auto plaintext = opening.finish();
    EXPECT_EQ(plaintext.data(), box.data() + SecureChannel::nonceSize);
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), secret.begin(), secret.end()));
  }
  EXPECT_EQ(viewer.receiveSequence(), 6u);
}

TEST_F(ChannelPair, ABoxWhoseTagFailsAfterPartOfItWasDecryptedIsWipedAndUsesNoSequence) {
  const Bytes secret(8192, 0x5c);
  Bytes box = host.seal(secret);
  box.back() ^= 1;
  {
    // The enclosing scope ends the Opening before the buffer is searched, so the wipe may come
    // from finish or from the destructor.
    SecureChannel::Opening opening(viewer, box);
    // Half of 8220 is 4110, which leaves 4098 ciphertext bytes after the nonce to decrypt before
    // the tag is there.
    opening.arrived(box.size() / 2);
    EXPECT_NE(std::search(box.begin(), box.end(), secret.begin(), secret.begin() + 64), box.end())
        << "the first half was decrypted in place as it arrived";
    opening.arrived(box.size());
    EXPECT_EQ(thrownText([&] { opening.finish(); }), "The message failed authentication.");
  }
  EXPECT_EQ(std::search(box.begin(), box.end(), secret.begin(), secret.begin() + 16), box.end())
      << "unauthenticated plaintext stayed in the buffer";
  EXPECT_EQ(viewer.receiveSequence(), 0u);

  // A box left unfinished, as when the stream ends within it, is wiped too.
  Bytes next = host.seal(secret);
  {
    SecureChannel::Opening opening(viewer, next);
    opening.arrived(next.size() - 100);
  }
  EXPECT_EQ(std::search(next.begin(), next.end(), secret.begin(), secret.begin() + 16), next.end());
  EXPECT_EQ(viewer.receiveSequence(), 0u);

  // A box with an unexpected nonce is read to its end and refused before any decryption.
  Bytes skipped = host.seal(secret);
  SecureChannel::Opening opening(viewer, skipped);
  // This is the host's third box, sequence 2, against an expected 0. arrived accepts it silently;
  // the refusal comes from finish.
  opening.arrived(skipped.size());
  EXPECT_EQ(thrownText([&] { opening.finish(); }), "Rejected replayed or out-of-order message.");
}

// Seals head and body in pieces of `piece` bytes, the odd ones on a second thread.
Bytes sealInLanes(SecureChannel& channel, ByteView head, ByteView body, std::size_t piece) {
  Bytes box(SecureChannel::boxSize(head, body));
  SecureChannel::LaneSealing sealing(channel, head, body, box, piece);
  // Each thread works with a lane of its own, and both are taken here before the second thread
  // starts.
  const auto own = channel.sendLane();
  const auto other = channel.sendLane();
  std::thread second([&] {
    for (std::size_t index = 1; index < sealing.pieces(); index += 2) sealing.seal(index, *other);
  });
  for (std::size_t index = 0; index < sealing.pieces(); index += 2) sealing.seal(index, *own);
  // The tag covers the whole box, so finish must wait until both threads have sealed their pieces.
  second.join();
  sealing.finish(*own);
  return box;
}

// Opens box in place in pieces of `piece` bytes, the odd ones on a second thread, the pieces in
// reverse order on each.
std::span<std::uint8_t> openInLanes(SecureChannel& channel, std::span<std::uint8_t> box, std::size_t piece) {
  SecureChannel::LaneOpening opening(channel, box, piece);
  // start throws on an unexpected nonce. It runs before the thread exists, because unwinding past
  // a joinable std::thread would end the process.
  opening.start();
  const auto own = channel.receiveLane();
  const auto other = channel.receiveLane();
  const std::size_t count = opening.pieces();
  std::thread second([&] {
    // The test comes before the decrement, so an unsigned index runs from count - 1 down to 0: for
    // 3 pieces 2, 1, 0.
    for (std::size_t index = count; index-- > 0;) {
      if (index % 2 == 1) opening.open(index, *other);
    }
  });
  for (std::size_t index = count; index-- > 0;) {
    if (index % 2 == 0) opening.open(index, *own);
  }
  second.join();
  // A wrong tag throws here, when the second thread has already been joined.
  return opening.finish(*own);
}

TEST_F(ChannelPair, BoxesSealedAndOpenedInLanesAreTheBoxesOfOneCore) {
  // This second pair advances in step with the fixture's, so in each round both hosts seal under
  // the same sequence and their boxes can be equal.
  SecureChannel oneCoreHost(key, challenge, true);
  SecureChannel oneCoreViewer(key, challenge, false);
  constexpr std::size_t piece = 4096;
  // Plaintext sizes (the head's byte included) around the pieces' and the blocks' edges.
  for (const std::size_t size : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, piece - 1, piece,
                                 piece + 1, 3 * piece + 5, std::size_t{7'700'001}}) {
    SCOPED_TRACE(size);
    // 256 KiB pieces cut the largest plaintext into 30, where 4096 would make 1880.
    const std::size_t piecesOf = size > 1'000'000 ? std::size_t{256} << 10 : piece;
    // For size 1 the body is empty and the head is the entire plaintext.
    Bytes body(size - 1);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    const Bytes head{9};
    Bytes joined = oneCoreHost.seal(head, body);
    Bytes inLanes = sealInLanes(host, head, body, piecesOf);
    EXPECT_TRUE(inLanes == joined);

    // Each opens the other's way.
    const auto fromLanes = oneCoreViewer.openInPlace(inLanes);
    const auto fromOneCore = openInLanes(viewer, joined, piecesOf);
    // Asserted rather than expected, since the lines below read the first byte and start at
    // begin() + 1.
    ASSERT_EQ(fromLanes.size(), size);
    EXPECT_EQ(fromLanes[0], 9);
    EXPECT_TRUE(std::equal(fromLanes.begin() + 1, fromLanes.end(), body.begin(), body.end()));
    EXPECT_TRUE(std::equal(fromOneCore.begin(), fromOneCore.end(), fromLanes.begin(), fromLanes.end()));
  }
  EXPECT_EQ(host.sendSequence(), 9u);
  EXPECT_EQ(viewer.receiveSequence(), 9u);
}

TEST_F(ChannelPair, ABoxOpenedInLanesThatFailsItsTagIsWipedWhereverTheFlippedBitIs) {
  constexpr std::size_t piece = 1024;
  const Bytes secret(5 * piece + 300, 0x5c);
  const auto holdsSecret = [&](const Bytes& box) {
    return std::search(box.begin(), box.end(), secret.begin(), secret.begin() + 16) != box.end();
  };
  // The nonce is checked first; bits in the first, a middle and the last piece, and in the tag.
  const std::size_t start = SecureChannel::nonceSize;
  // In a box of 5448 bytes these are 12, 2100, 5431 and 5447: the first plaintext byte, one in the
  // third piece, the last plaintext byte and the last tag byte.
  for (const std::size_t at : {start, start + 2 * piece + 40, start + 5 * piece + 299, start + secret.size() + 15}) {
    SCOPED_TRACE(at);
    // A new sender each round seals under sequence 0, which the viewer keeps expecting because no
    // failure moves its counter.
    SecureChannel sender(key, challenge, true);
    Bytes box = sender.seal(secret);
    box[at] ^= 0x04;
    EXPECT_EQ(thrownText([&] { openInLanes(viewer, box, piece); }), "The message failed authentication.");
    EXPECT_FALSE(holdsSecret(box)) << "unauthenticated plaintext stayed in the buffer";
    EXPECT_EQ(viewer.receiveSequence(), 0u);
  }

  // A box left unfinished, as when the stream ends within it, is wiped as far as it was opened.
  Bytes box = host.seal(secret);
  {
    SecureChannel::LaneOpening opening(viewer, box, piece);
    opening.start();
    const auto lane = viewer.receiveLane();
    // Pieces 3 and 1 are opened out of order and the others not at all, so the wipe has to cover
    // scattered pieces and not just a leading run.
    opening.open(3, *lane);
    opening.open(1, *lane);
    EXPECT_TRUE(holdsSecret(box));
  }
  EXPECT_FALSE(holdsSecret(box));
  EXPECT_EQ(viewer.receiveSequence(), 0u);

  // A box with an unexpected nonce is refused before any decryption.
  Bytes skipped = host.seal(secret);
  SecureChannel::LaneOpening opening(viewer, skipped, piece);
  // Lanes refuse at start, where Opening reports the same error only from finish.
  EXPECT_EQ(thrownText([&] { opening.start(); }), "Rejected replayed or out-of-order message.");
}

TEST_F(ChannelPair, SealingIntoABufferChecksTheLimitsAndTheBufferFirst) {
  EXPECT_EQ(thrownText([&] { SecureChannel::boxSize(Bytes{1}, Bytes(SecureChannel::maximumPlaintext, 0)); }),
            "Message exceeds protocol limits.");
  // 1 + (maximumPlaintext - 1) is exactly the limit, so the bound is inclusive.
  EXPECT_EQ(SecureChannel::boxSize(Bytes{1}, Bytes(SecureChannel::maximumPlaintext - 1, 0)), SecureChannel::maximumBox);
  Bytes wrong(SecureChannel::boxSize(Bytes{1}, Bytes{2}) + 1);
  EXPECT_EQ(thrownText([&] { host.sealInto(Bytes{1}, Bytes{2}, wrong); }), "Encryption failed.");
  EXPECT_EQ(thrownText([&] { SecureChannel::LaneSealing(host, Bytes{1}, Bytes{2}, wrong, 16); }), "Encryption failed.");
  Bytes right(SecureChannel::boxSize(Bytes{1}, Bytes{2}));
  // The buffer fits this time, so the piece size is what is refused: 24 is no multiple of 16,
  // unlike the 1024, 4096 and 262,144 used above.
  EXPECT_EQ(thrownText([&] { SecureChannel::LaneSealing(host, Bytes{1}, Bytes{2}, right, 24); }), "Encryption failed.");
  EXPECT_EQ(host.sendSequence(), 0u);
}

TEST(SecureChannel, RefusesKeysAndChallengesOfTheWrongLength) {
  // The first four cases are one byte off in just one argument, so each length is shown to be
  // checked by itself.
  const struct { std::size_t key, challenge; } cases[] = {{31, 64}, {33, 64}, {32, 63}, {32, 65}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(thrownText([&] { SecureChannel(Bytes(c.key, 1), Bytes(c.challenge, 2), false); }),
              "Pairing requires a 256-bit key and fresh randomness from both peers.")
        << c.key << "/" << c.challenge;
  }
}

TEST(SecureChannel, DifferentChallengesGiveDifferentKeys) {
  SecureChannel host(Bytes(32, 1), Bytes(64, 2), true);
  SecureChannel viewer(Bytes(32, 1), Bytes(64, 3), false);
  // The key and the nonce, 0, agree at both ends, so only the challenge can make this fail.
  EXPECT_THROW(viewer.open(host.seal(Bytes{1})), platform::CryptoError);
}

TEST(SecureChannel, RandomKeysAreFreshThirtyTwoBytes) {
  const Bytes a = SecureChannel::randomKey();
  const Bytes b = SecureChannel::randomKey();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(AutomaticKeyExchange, BothEndsDeriveTheSameChannel) {
  const AutomaticKeyExchange viewerPairing;
  const AutomaticKeyExchange hostPairing;
  ASSERT_EQ(viewerPairing.publicKey().size(), 32u);
  // Each side passes the other's public key and its own role; exactly one of the two must say
  // true.
  auto viewer = viewerPairing.channel(hostPairing.publicKey(), false);
  auto host = hostPairing.channel(viewerPairing.publicKey(), true);
  EXPECT_EQ(viewer->open(host->seal(asBytes("greeting"))).size(), 8u);
  EXPECT_EQ(host->open(viewer->seal(asBytes("answer"))).size(), 6u);

  // Roles swapped on the same keys give another challenge, so nothing opens across.
  auto wrongRole = viewerPairing.channel(hostPairing.publicKey(), true);
  auto freshViewer = viewerPairing.channel(hostPairing.publicKey(), false);
  // Both channels come from the same key pair and peer key and stand at sequence 0, which leaves
  // the role as the only difference.
  EXPECT_THROW(freshViewer->open(wrongRole->seal(Bytes{1})), platform::CryptoError);
}

TEST(AutomaticKeyExchange, RefusesInvalidPeerKeys) {
  const AutomaticKeyExchange pairing;
  const Bytes own(pairing.publicKey().begin(), pairing.publicKey().end());
  // All zeros, one byte short, one byte long, empty, and the exchange's own public key, which is
  // well formed but would mean pairing with itself.
  const Bytes cases[] = {Bytes(32, 0), Bytes(31, 5), Bytes(33, 5), Bytes(), own};
  for (const auto& peer : cases) {
    EXPECT_EQ(thrownText([&] { pairing.channel(peer, false); }), "Invalid automatic pairing key.") << peer.size();
  }
}

TEST(AutomaticKeyExchange, LowOrderPeerKeyFailsTheAgreement) {
  // u = 1 is a point of small order: the agreement would give an all-zero secret.
  Bytes lowOrder(32, 0);
  lowOrder[0] = 1;
  const AutomaticKeyExchange pairing;
  // This key has the right length, isn't zero and isn't the exchange's own, so it passes the
  // checks of the test above and fails only in the agreement.
  EXPECT_THROW(pairing.channel(lowOrder, false), platform::CryptoError);
}

}  // namespace
}  // namespace olvani
