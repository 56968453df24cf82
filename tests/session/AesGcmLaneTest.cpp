// Messages sealed and opened in pieces on several lanes against the library's one-shot cipher.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>
#include <vector>

#include "platform/crypto/AesGcm256.h"
#include "platform/crypto/CryptoError.h"

namespace {

using olvani::platform::AesGcm256;
using olvani::platform::CryptoError;
using Bytes = std::vector<std::uint8_t>;
using Tag = std::array<std::uint8_t, AesGcm256::tagSize>;

// The same size and seed give the same bytes on each run, because the standard fixes the sequence
// of mt19937; a failing case can therefore be repeated exactly. The cast keeps the low eight bits
// of each draw.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

struct Message {
  Bytes ciphertext;
  Tag tag{};
};

// The helpers reuse one key and nonce for each message, which is what lets a lane result be
// compared byte for byte with the one-shot result. Outside a test, GCM must not seal two different
// messages under the same pair. The cipher is built from the key, so the key has to stay declared
// before it.
struct Lanes : ::testing::Test {
  const Bytes key = pattern(32, 1);
  const std::array<std::uint8_t, 12> nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7};
  // Fifteen bytes do not fill a 16-byte block, so the tag computation has to pad the associated
  // data before it goes on to the ciphertext.
  const Bytes aad = pattern(15, 2);
  AesGcm256 cipher{key};

  Message oneShot(const Bytes& plaintext) {
    Message sealed{Bytes(plaintext.size()), {}};
    const std::span<const std::uint8_t> parts[] = {plaintext};
    cipher.seal(nonce, aad, parts, sealed.ciphertext, sealed.tag);
    return sealed;
  }

  // Rounds up, so a partial last piece counts: 20487 bytes in pieces of 4096 give 24582 / 4096 =
  // 6. An empty message gives 0 pieces, and the piece size must not be zero.
  static std::size_t pieceCount(std::size_t size, std::size_t piece) { return (size + piece - 1) / piece; }

  // Seals the pieces in `order` spread over `threads` threads, each with a lane of its own, and
  // joins their shares in the message's order. The plaintext goes in as a one-byte head and a
  // body, as the session gives it.
  Message laneSeal(const Bytes& plaintext, std::size_t piece, std::vector<std::size_t> order, std::size_t threads) {
    Message sealed{Bytes(plaintext.size()), {}};
    // One slot per piece, allocated before the threads start, so that each thread writes its own
    // elements and the vector never moves under them.
    std::vector<AesGcm256::PieceHash> hashes(pieceCount(plaintext.size(), piece));
    const std::span<const std::uint8_t> all(plaintext);
    const auto work = [&](std::size_t lane) {
      AesGcm256::Lane mine(cipher);
      // Lane n takes every `threads`-th entry of the order, beginning at its own number: with 3
      // threads and 38 pieces, lane 1 takes entries 1, 4, and so on up to 37. No entry goes to two
      // lanes, so neither the hashes nor the ciphertext need a lock.
      for (std::size_t n = lane; n < order.size(); n += threads) {
        const std::size_t index = order[n];
        const std::size_t offset = index * piece;
        const std::size_t length = std::min(piece, plaintext.size() - offset);
        std::vector<std::span<const std::uint8_t>> parts;
        // A one-byte message stays a single part, since its body would be empty.
        if (offset == 0 && length > 1) {
          parts = {all.first(1), all.subspan(1, length - 1)};
        } else {
          parts = {all.subspan(offset, length)};
        }
        hashes[index] = mine.seal(nonce, offset, parts, std::span(sealed.ciphertext).subspan(offset, length));
      }
    };
    std::vector<std::thread> running;
    for (std::size_t lane = 1; lane < threads; ++lane) running.emplace_back(work, lane);
    // The calling thread works as lane 0, so with `threads` at 1 no other thread is started.
    work(0);
    // The hashes and the ciphertext are complete only after the joins, and the threads hold
    // references to locals of this call.
    for (auto& thread : running) thread.join();
    AesGcm256::Lane joiner(cipher);
    AesGcm256::Tagging tagging(joiner, nonce, aad);
    // Goes by piece index and not by sealing order, because the tag depends on the order of the
    // ciphertext blocks. With no pieces, the tag covers just the associated data and the lengths.
    for (const auto& hash : hashes) tagging.add(hash);
    tagging.finishSeal(sealed.tag);
    return sealed;
  }

  // Opens in place, in pieces over two lanes; throws when the tag does not check.
  void laneOpen(Bytes& text, const Tag& tag, std::size_t piece, const Bytes& associated) {
    AesGcm256::Lane first(cipher), second(cipher);
    std::vector<AesGcm256::PieceHash> hashes(pieceCount(text.size(), piece));
    // The other thread opens the odd pieces while this one opens the even ones, so the two write
    // to separate ranges of the text.
    std::thread other([&] {
      for (std::size_t index = 1; index < hashes.size(); index += 2) {
        const auto at = std::span(text).subspan(index * piece, std::min(piece, text.size() - index * piece));
        hashes[index] = second.open(nonce, index * piece, at, at);
      }
    });
    for (std::size_t index = 0; index < hashes.size(); index += 2) {
      const auto at = std::span(text).subspan(index * piece, std::min(piece, text.size() - index * piece));
      hashes[index] = first.open(nonce, index * piece, at, at);
    }
    other.join();
    // The first lane can be used again here because its own loop has ended.
    AesGcm256::Tagging tagging(first, nonce, associated);
    for (const auto& hash : hashes) tagging.add(hash);
    // The text is already decrypted in place by now, so a caller may use it only when this returns
    // without throwing.
    tagging.finishOpen(tag);
  }
};

std::vector<std::size_t> inOrder(std::size_t count) {
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  return order;
}

TEST_F(Lanes, SealAndOpenInPiecesAsTheOneShotCipherDoes) {
  constexpr std::size_t piece = 4096;
  // Sizes sit on and around the 16-byte block and the piece boundary. 4097 bytes leave a second
  // piece of one byte, 1000 bytes in pieces of 16 make 63 pieces with 8 bytes in the last, and the
  // largest case makes 30 pieces.
  const struct {
    std::size_t size, piece;
  } cases[] = {{0, piece},
               {1, piece},
               {15, piece},
               {16, piece},
               {17, piece},
               {piece - 1, piece},
               {piece, piece},
               {piece + 1, piece},
               {5 * piece + 7, piece},
               {1000, 16},
               {7'700'001, 256 << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in pieces of " << c.piece);
    const Bytes plaintext = pattern(c.size, static_cast<std::uint32_t>(c.size));
    const Message expected = oneShot(plaintext);
    const Message sealed = laneSeal(plaintext, c.piece, inOrder(pieceCount(c.size, c.piece)), 2);
    EXPECT_TRUE(sealed.ciphertext == expected.ciphertext);
    EXPECT_EQ(sealed.tag, expected.tag);

    // A copy, because laneOpen overwrites its input.
    Bytes text = expected.ciphertext;
    ASSERT_NO_THROW(laneOpen(text, expected.tag, c.piece, aad));
    EXPECT_TRUE(text == plaintext);

    // And what the lanes sealed opens in one shot.
    Bytes opened(c.size);
    const std::span<std::uint8_t> outputs[] = {opened};
    ASSERT_NO_THROW(cipher.open(nonce, aad, sealed.ciphertext, sealed.tag, outputs));
    EXPECT_TRUE(opened == plaintext);
  }
}

TEST_F(Lanes, PiecesSealedInAnyOrderOnAnyThreadGiveTheSameBytes) {
  constexpr std::size_t piece = 1024;
  // Makes 38 pieces, the last of 9 bytes, so a shuffle can have the short piece sealed before full
  // ones.
  const Bytes plaintext = pattern(37 * piece + 9, 3);
  const Message expected = oneShot(plaintext);
  std::vector<std::size_t> order = inOrder(pieceCount(plaintext.size(), piece));
  std::mt19937 random(4);
  for (const std::size_t threads : {1, 3, 4}) {
    std::shuffle(order.begin(), order.end(), random);
    const Message sealed = laneSeal(plaintext, piece, order, threads);
    EXPECT_TRUE(sealed.ciphertext == expected.ciphertext) << threads;
    EXPECT_EQ(sealed.tag, expected.tag) << threads;
  }
}

TEST_F(Lanes, AFlippedBitAnywhereFailsTheTag) {
  constexpr std::size_t piece = 512;
  const Bytes plaintext = pattern(4 * piece + 100, 5);
  const Message sealed = oneShot(plaintext);
  // Bits of the associated data, of the first, a middle and the partial last piece, and the tag.
  const struct {
    // `at` is an offset into whichever buffer `where` selects; 4 * 512 + 99 = 2147 is the last
    // byte of the ciphertext.
    const char* where;
    std::size_t at;
  } cases[] = {
      {"aad", 3}, {"first piece", 0}, {"middle piece", 2 * piece + 31}, {"last piece", 4 * piece + 99}, {"tag", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Fresh copies for each case keep it to a single flipped bit.
    Bytes text = sealed.ciphertext;
    Tag tag = sealed.tag;
    Bytes associated = aad;
    // The view compares characters, where a bare `==` on the two pointers would compare addresses.
    if (std::string_view(c.where) == "aad") {
      associated[c.at] ^= 0x10;
    } else if (std::string_view(c.where) == "tag") {
      tag[c.at] ^= 0x01;
    } else {
      text[c.at] ^= 0x80;
    }
    EXPECT_THROW(laneOpen(text, tag, piece, associated), CryptoError);
  }
}

TEST_F(Lanes, APieceThatDoesNotStartOnABlockIsRefused) {
  AesGcm256::Lane lane(cipher);
  Bytes text(32);
  // Offset 8 lies inside the first 16-byte block, so opening the piece already fails.
  EXPECT_THROW(lane.open(nonce, 8, text, text), CryptoError);
  AesGcm256::Tagging tagging(lane, nonce, aad);
  // Seventeen bytes are accepted from offset 0, but they end inside a block, so no further piece
  // can follow them.
  tagging.add(lane.open(nonce, 0, std::span(text).first(17), std::span(text).first(17)));
  // Offset 32 is a whole number of blocks, yet it does not continue from the 17 bytes added so
  // far.
  EXPECT_THROW(tagging.add(lane.open(nonce, 32, text, text)), CryptoError);
}

}  // namespace
