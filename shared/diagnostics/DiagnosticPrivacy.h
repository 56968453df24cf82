// The one redaction rule of the support report: what a report, and anything copied for support,
// may not carry of the person or of networks other than the cable.
#pragma once

#include <string>
#include <string_view>

namespace olvani {

struct DiagnosticPrivacy {
  // Hardware addresses, host names and addresses beyond the cable are replaced by these.
  static constexpr std::string_view hardwareAddressOmitted = "[hardware address omitted]";
  static constexpr std::string_view networkAddressOmitted = "[network address omitted]";

  // The text with, in this order: every line holding "inet6 " dropped; the home folder's path
  // turned into "~"; hardware addresses (pairs of hex digits joined by ":" or "-", six octets or
  // more) and interface names made from one ("enx" + 12 hex digits) hidden; IPv6 addresses
  // other than link-local and loopback hidden; dotted IPv4 addresses hidden unless they begin
  // "169.254." or "127.". Reads nothing but the home folder's path (HOME, else the user's
  // entry).
  static std::string redact(std::string_view text);
  // The same with the home folder given; a home of "" or "/" replaces nothing.
  static std::string redact(std::string_view text, std::string_view home);
};

}  // namespace olvani
