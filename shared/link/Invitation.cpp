#include "shared/link/Invitation.h"

#include "platform/crypto/CryptoError.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/CableAddress.h"

namespace olvani {

namespace {

constexpr std::string_view scheme = "olvani://";
constexpr std::size_t maximumTextBytes = 128;

const char* pasteFullInvitation() {
  return "Paste the full invitation copied from the Viewer.";
}
const char* selectCableAddress() {
  return "Select the Viewer's 169.254.x.x cable address.";
}

// The plain dotted form of text that passed isLinkLocal: each piece's value without leading
// zeros.
std::string canonicalIPv4(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    while (piece.size() > 1 && piece.front() == '0') piece.remove_prefix(1);
    out.append(piece);
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
}

bool isWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

// The host and the path of an "olvani://host/path" text; nothing when the text is not such a
// URL or carries a user, password, port, query or fragment.
struct UrlParts {
  std::string_view host;
  std::string_view path;
};

std::optional<UrlParts> splitUrl(std::string_view text) {
  if (!text.starts_with(scheme)) return std::nullopt;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII only: spaces, controls and other scripts never form part of this URL.
    if (byte <= 0x20 || byte >= 0x7f) return std::nullopt;
  }
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty() || authority.find_first_of("@%") != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  if (authority.front() == '[') {
    // A bracketed IPv6 host: parses as a URL, and is later refused as a cable address.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close + 1 != authority.size() || close == 1) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else if (authority.find(':') != std::string_view::npos) {
    return std::nullopt;  // a port
  }
  return UrlParts{host, path};
}

}  // namespace

bool Invitation::isLinkLocal(std::string_view text) {
  return CableAddress::isLinkLocalIPv4(text);
}

Invitation::Invitation(std::string_view address, Bytes key) {
  if (!isLinkLocal(address) || key.size() != 32) throw CorvelError(selectCableAddress());
  // Leading zeros pass the cable-address test but not the socket layer: keep the plain form.
  address_ = canonicalIPv4(address);
  key_ = std::move(key);
}

Invitation Invitation::fromText(std::string_view text) {
  text = trimmed(text);
  if (text.size() > maximumTextBytes) throw CorvelError(pasteFullInvitation());
  const auto parts = splitUrl(text);
  if (!parts) throw CorvelError(pasteFullInvitation());
  auto key = bytesFromHex(parts->path.empty() ? parts->path : parts->path.substr(1));
  if (!key) throw CorvelError(pasteFullInvitation());
  return Invitation(parts->host, std::move(*key));
}

Invitation::~Invitation() {
  platform::wipe(key_.data(), key_.size());
}

std::string Invitation::text() const {
  return std::string(scheme) + address_ + "/" + hexString(key_);
}

std::string hexString(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

std::optional<Bytes> bytesFromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace olvani
