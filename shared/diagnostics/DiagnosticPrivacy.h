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
  // The account's name and number in the paths that carry them outside the home folder.
  static constexpr std::string_view accountOmitted = "[account omitted]";

  // What the rule knows of the person: the home folder's path and the account's name.
  struct Account {
    std::string home;
    std::string name;
  };
  // The account the process runs as: the home folder from HOME, else the user's entry; the name
  // from the user's entry, else USER.
  static Account current();

  // The text with, in this order: every line holding "inet6 " dropped; the home folder's path
  // turned into "~"; the account's name after "/media/" (and so "/run/media/", where mounted
  // images live) and the number after "/run/user/" hidden; hardware addresses (hex octets of
  // one or two digits joined by ":" or "-", six octets or more, as bridge identifiers print them
  // without leading zeros) and interface names made from one ("enx" + 12 hex digits) hidden;
  // IPv6 addresses other than link-local and loopback hidden; dotted IPv4 addresses hidden
  // unless they begin "169.254." or "127.". Reads nothing but the current account.
  static std::string redact(std::string_view text);
  // The same for the account given; a home of "" or "/" and an empty name replace nothing.
  static std::string redact(std::string_view text, const Account& account);
  // The same with only the home folder known.
  static std::string redact(std::string_view text, std::string_view home);
};

}  // namespace olvani
