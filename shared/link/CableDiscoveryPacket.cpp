/*
 * Builds and checks the discovery datagrams and keeps no state: a query becomes an answer by
 * swapping the four-byte kind and echoing the nonce, and acceptance compares that echo and both
 * addresses.
 */
#include "shared/link/CableDiscoveryPacket.h"

#include <algorithm>

#include "shared/foundation/CorvelError.h"
#include "shared/link/CableAddress.h"

namespace olvani {
namespace {

constexpr std::string_view queryKind = "WQ5Q";
constexpr std::string_view answerKind = "WQ5A";

bool hasKind(ByteView packet, std::string_view kind) {
  // The size is tested first, so this comparison and the callers' reads from offset 4 stay inside
  // the packet.
  return packet.size() == CableDiscoveryPacket::size && std::equal(kind.begin(), kind.end(), packet.begin());
}

Bytes packet(std::string_view kind, ByteView nonce) {
  Bytes out(kind.begin(), kind.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

}  // namespace

Bytes CableDiscoveryPacket::query(ByteView nonce) {
  if (nonce.size() != nonceSize) throw CorvelError("Invalid discovery nonce.");
  return packet(queryKind, nonce);
}

std::optional<Bytes> CableDiscoveryPacket::response(ByteView query) {
  if (!hasKind(query, queryKind)) return std::nullopt;
  return packet(answerKind, query.subspan(4));
}

bool CableDiscoveryPacket::accepts(ByteView answer, ByteView nonce, std::string_view source, const WiredAddress& link) {
  if (nonce.size() != nonceSize || !hasKind(answer, answerKind)) return false;
  if (!std::equal(nonce.begin(), nonce.end(), answer.begin() + 4)) return false;
  // A source equal to the link's own address is refused, so this machine never counts as its own
  // Viewer.
  return CableAddress::isLinkLocal(source) && CableAddress::isLinkLocal(link.address) &&
         CableAddress::sameFamily(source, link.address) && source != link.address;
}

}  // namespace olvani
