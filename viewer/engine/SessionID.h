// The identifier of one Viewer session: 16 random bytes, written as a UUID.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace olvani {

// Every callback that belongs to a session carries its identifier, so that a receiver can tell
// a late call of an ended session from one of the current session.
class SessionID {
 public:
  using Bytes16 = std::array<std::uint8_t, 16>;

  // Drawn from the system's cryptographic generator (a version 4 UUID).
  static SessionID random();
  explicit SessionID(const Bytes16& bytes) : bytes_(bytes) {}

  const Bytes16& bytes() const noexcept { return bytes_; }
  // "1b4e28ba-2fa1-4d2b-883f-0016d3cca427": lower-case hexadecimal in groups of 8-4-4-4-12.
  std::string description() const;

  friend auto operator<=>(const SessionID&, const SessionID&) = default;
  friend bool operator==(const SessionID&, const SessionID&) = default;

 private:
  Bytes16 bytes_;
};

}  // namespace olvani

template <>
struct std::hash<olvani::SessionID> {
  std::size_t operator()(const olvani::SessionID& id) const noexcept {
    std::size_t value = 0;
    for (auto byte : id.bytes()) value = value * 131 + byte;
    return value;
  }
};
