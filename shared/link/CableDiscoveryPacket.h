// The discovery query and answer: 20 bytes each, a kind and a 16-byte nonce.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/foundation/Bytes.h"
#include "shared/link/WiredAddress.h"

namespace olvani {

struct CableDiscoveryPacket {
  static constexpr std::uint16_t port = 51986;
  static constexpr std::size_t nonceSize = 16;
  static constexpr std::size_t size = 4 + nonceSize;

  // "WQ5Q" and the nonce; throws CorvelError "Invalid discovery nonce." unless it has 16 bytes.
  static Bytes query(ByteView nonce);
  // "WQ5A" and the query's nonce, for a well-formed query only.
  static std::optional<Bytes> response(ByteView query);
  // Whether answer is the reply to our query with nonce, sent from another link-local address of
  // the link's own family.
  static bool accepts(ByteView answer, ByteView nonce, std::string_view source, const WiredAddress& link);
};

}  // namespace olvani
