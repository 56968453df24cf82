// The text that carries a cable address and a pre-shared key from one computer to the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/Bytes.h"

namespace olvani {

// "olvani://" + dotted IPv4 cable address + "/" + the 32-byte key in lower-case hex. The text
// holds the key: it is never logged or shown anywhere but where the user asked for it.
class Invitation {
 public:
  // Throws CorvelError unless address is a cable address and key has 32 bytes. The address is
  // kept in its canonical form (169.254.01.7 becomes 169.254.1.7), the only form sockets take.
  Invitation(std::string_view address, Bytes key);
  // Reads a pasted invitation; throws CorvelError with the sentence the user should see.
  static Invitation fromText(std::string_view text);
  // The key is wiped when the value goes.
  ~Invitation();
  Invitation(const Invitation&) = default;
  Invitation(Invitation&&) = default;
  Invitation& operator=(const Invitation&) = default;
  Invitation& operator=(Invitation&&) = default;

  const std::string& address() const noexcept { return address_; }
  const Bytes& key() const noexcept { return key_; }
  std::string text() const;

  // Whether text is dotted IPv4 in 169.254.1.0 to 169.254.254.255 (leading zeros allowed).
  static bool isLinkLocal(std::string_view text);

 private:
  std::string address_;
  Bytes key_;
};

// Every byte as two lower-case hexadecimal digits.
std::string hexString(ByteView bytes);
// The bytes of an even number of hexadecimal digits (either case); nothing for anything else.
std::optional<Bytes> bytesFromHex(std::string_view text);

}  // namespace olvani
