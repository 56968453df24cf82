/*
 * Seals and opens single datagrams with AES-GCM, using a counter both as the nonce and as the
 * guard against replays. seal advances sent_ and writes the number into the datagram; open reads
 * it back, compares it with received_ and decrypts. Since open leaves received_ alone, a caller
 * has to follow it with accept, or the same datagram would open again.
 */
#include "shared/channels/DatagramCipher.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/crypto/CryptoError.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace {

// The key is checked here so that a wrong one gives this layer's sentence, not the
// cryptography layer's.
ByteView checkedDatagramKey(ByteView key) {
  if (key.size() != DatagramCipher::keySize) throw CorvelError("Invalid datagram key.");
  return key;
}

}  // namespace

DatagramCipher::DatagramCipher(ByteView key, std::string_view label, std::size_t maximumPlaintext)
    : key_(checkedDatagramKey(key)),
      aad_(asBytes(label).begin(), asBytes(label).end()),
      maximumPlaintext_(maximumPlaintext) {}

Bytes DatagramCipher::seal(ByteView plaintext) {
  if (plaintext.size() > maximumPlaintext_) throw CorvelError("Datagram too large.");
  if (sent_ == std::numeric_limits<std::uint64_t>::max()) throw CorvelError("Datagram sequence exhausted.");
  // Counted before sealing, so a failure cannot lead to the same nonce being used twice under one
  // key, which GCM does not tolerate.
  const std::uint64_t sequence = ++sent_;

  Bytes datagram(nonceSize + plaintext.size() + tagSize, 0);
  // The first 4 bytes keep the zeros the buffer was filled with; the sequence number takes bytes 4
  // to 11.
  storeBE64(datagram.data() + 4, sequence);
  const auto whole = std::span(datagram);
  const ByteView parts[] = {plaintext};
  key_.seal(whole.first<nonceSize>(), aad_, parts, whole.subspan(nonceSize, plaintext.size()), whole.last<tagSize>());
  return datagram;
}

std::optional<DatagramCipher::Opened> DatagramCipher::open(ByteView datagram) {
  // The first test also keeps the subtraction in the second from wrapping below zero.
  if (datagram.size() <= overhead || datagram.size() - overhead > maximumPlaintext_) return std::nullopt;
  if (!std::all_of(datagram.begin(), datagram.begin() + 4, [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  // Refused before any decryption: a replay costs nothing but this comparison.
  const std::uint64_t sequence = *Data::uint64(datagram.subspan(4, 8));
  if (sequence <= received_) return std::nullopt;

  Opened opened{sequence, Bytes(datagram.size() - overhead)};
  const std::span<std::uint8_t> outputs[] = {opened.plaintext};
  try {
    key_.open(datagram.first<nonceSize>(), aad_, datagram.subspan(nonceSize, opened.plaintext.size()),
              datagram.last<tagSize>(), outputs);
  } catch (const platform::CryptoError&) {
    // The output buffer is dropped here, so plaintext that failed authentication does not reach
    // the caller.
    return std::nullopt;
  }
  return opened;
}

void DatagramCipher::accept(std::uint64_t sequence) noexcept {
  // The maximum keeps a late call with a lower number from reopening the range already refused.
  received_ = std::max(received_, sequence);
}

}  // namespace olvani
