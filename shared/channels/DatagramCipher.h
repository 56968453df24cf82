// The sealing shared by the encrypted datagram channels (pointer positions and sound).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/crypto/AesGcm256.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

// AES-256-GCM over single datagrams, keyed with a raw 32-byte key drawn per session. A datagram
// is the nonce (4 zero bytes, then the sequence number as a big-endian UInt64), the ciphertext
// and the 16-byte tag; the channel's fixed label is the associated data. Sequence numbers start
// at 1 and are never reused.
//
// Opening and accepting are two steps, because the channels commit a sequence number at
// different moments: the sound channel as soon as a datagram authenticates, the pointer channel
// only once its plaintext also parses. `open` checks and decrypts without changing anything;
// `accept` then records the sequence number, so that it and every lower one are refused from then
// on. Used by one queue at a time (no lock).
class DatagramCipher {
 public:
  static constexpr std::size_t keySize = platform::AesGcm256::keySize;
  static constexpr std::size_t nonceSize = platform::AesGcm256::nonceSize;
  static constexpr std::size_t tagSize = platform::AesGcm256::tagSize;
  static constexpr std::size_t overhead = nonceSize + tagSize;

  // Throws CorvelError "Invalid datagram key." unless key has 32 bytes. The label is copied.
  DatagramCipher(ByteView key, std::string_view label, std::size_t maximumPlaintext);
  DatagramCipher(const DatagramCipher&) = delete;
  DatagramCipher& operator=(const DatagramCipher&) = delete;

  // The datagram of the next sequence number. Throws CorvelError "Datagram too large." for a
  // plaintext above the maximum and "Datagram sequence exhausted." after the last number; a
  // failure of the cryptography layer passes through. A number once counted is spent, even when
  // the sealing then fails.
  Bytes seal(ByteView plaintext);

  struct Opened {
    std::uint64_t sequence = 0;
    Bytes plaintext;
  };
  // The sequence number and plaintext of a datagram of 29 to maximum + 28 bytes whose first 4
  // bytes are zero, whose sequence number is above every accepted one and which authenticates;
  // nothing otherwise. Never throws and changes nothing: safe on any bytes from the wire.
  std::optional<Opened> open(ByteView datagram);

  // Refuses sequence and every lower number from now on.
  void accept(std::uint64_t sequence) noexcept;

  // The last sequence number spent on sealing, and the highest accepted one (0 at first).
  std::uint64_t sent() const noexcept { return sent_; }
  std::uint64_t received() const noexcept { return received_; }
  std::size_t maximumPlaintext() const noexcept { return maximumPlaintext_; }

 private:
  platform::AesGcm256 key_;
  Bytes aad_;
  std::size_t maximumPlaintext_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace olvani
