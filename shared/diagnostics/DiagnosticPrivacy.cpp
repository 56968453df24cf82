#include "shared/diagnostics/DiagnosticPrivacy.h"

#include <pwd.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "shared/link/CableAddress.h"

namespace olvani {
namespace {

std::string withoutInet6Lines(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.find("inet6 ") == std::string_view::npos) {
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    start = end + 1;
  }
  return kept;
}

// A new text rather than replacements in place: what is replaced never overlaps what replaces it.
std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, copied)) {
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + what.size();
  }
  out.append(text.substr(copied));
  return out;
}

// Never destroyed: a report's thread may still be redacting while the program that started it
// ends and destroys its static objects.
const QRegularExpression& compile(const char* source) {
  // Unicode word boundaries, as the report's patterns have always used.
  return *new QRegularExpression(QString::fromLatin1(source), QRegularExpression::UseUnicodePropertiesOption);
}

// Octets of one or two hex digits joined by one separator, six octets or more: Ethernet in
// either written form, bridge identifiers (printed without leading zeros), and the longer
// addresses of other link types, which a six-octet pattern would cut apart. A run that goes on
// with another hex group on either side is no hardware address (an IPv6 address written out).
const QRegularExpression& hardwareAddressPattern() {
  static const QRegularExpression& expression =
      compile(R"((?i)(?<![0-9a-f][:-])\b[0-9a-f]{1,2}([:-])[0-9a-f]{1,2}(?:\1[0-9a-f]{1,2}){4,}\b(?![:-][0-9a-f]))");
  return expression;
}

// The account's name as a whole path component after "/media/" ("/run/media/" too), and any
// account number after "/run/user/".
QString withoutAccount(const QString& text, const QString& name) {
  const QString omitted = QString::fromUtf8(DiagnosticPrivacy::accountOmitted.data(),
                                            static_cast<qsizetype>(DiagnosticPrivacy::accountOmitted.size()));
  // A name goes on with letters, digits, ".", "_" and "-"; anything else ends it.
  const auto nameEndsAt = [&](qsizetype at) {
    return at == text.size() ||
           !(text[at].isLetterOrNumber() || text[at] == u'.' || text[at] == u'_' || text[at] == u'-');
  };
  constexpr QStringView media = u"/media/";
  constexpr QStringView runUser = u"/run/user/";
  QString out;
  qsizetype copied = 0;
  // Keeps the text up to at, then the omission; goes on after end.
  const auto omit = [&](qsizetype at, qsizetype end) {
    out += QStringView(text).mid(copied, at - copied);
    out += omitted;
    copied = end;
  };
  for (qsizetype at = 0; at < text.size(); at = std::max(at + 1, copied)) {
    const QStringView rest = QStringView(text).mid(at);
    if (rest.startsWith(media) && !name.isEmpty() && rest.mid(media.size()).startsWith(name) &&
        nameEndsAt(at + media.size() + name.size())) {
      omit(at + media.size(), at + media.size() + name.size());
    } else if (rest.startsWith(runUser)) {
      qsizetype end = at + runUser.size();
      while (end < text.size() && text[end].isDigit()) ++end;
      if (end > at + runUser.size() && nameEndsAt(end)) omit(at + runUser.size(), end);
    }
  }
  out += QStringView(text).mid(copied);
  return out;
}

// Interface names the system derives from the device's hardware address.
const QRegularExpression& addressNamedInterfacePattern() {
  static const QRegularExpression& expression = compile(R"((?i)\b(en|wl|ww)x[0-9a-f]{12}\b)");
  return expression;
}

const QRegularExpression& ipv4Pattern() {
  static const QRegularExpression& expression = compile(R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)");
  return expression;
}

QString replaceMatches(const QString& text, const QRegularExpression& expression,
                       const std::function<QString(const QRegularExpressionMatch&)>& replacement) {
  if (!expression.isValid()) return text;
  QString out;
  qsizetype copied = 0;
  for (auto matches = expression.globalMatch(text); matches.hasNext();) {
    QRegularExpressionMatch match = matches.next();
    out += QStringView(text).mid(copied, match.capturedStart() - copied);
    out += replacement(match);
    copied = match.capturedEnd();
  }
  out += QStringView(text).mid(copied);
  return out;
}

bool isWordCharacter(QChar c) {
  return c.isLetterOrNumber() || c == u'_';
}

bool isIPv6Character(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.';
}

// Whether an IPv6 address may stay: link-local ones are the cable's, and the loopback and
// unspecified addresses name nothing.
bool ipv6MayStay(const std::string& address) {
  return address == "::" || address == "::1" || CableAddress::isLinkLocal(address);
}

// IPv6 addresses anywhere in the text: runs of hex digits, colons and dots that stand alone
// (no letter, digit or "_" right before or after, except a zone "%" or a prefix "/") and read
// as an address, with trailing "." or ":" of the sentence around them left out.
QString withoutIPv6Addresses(const QString& text) {
  QString out;
  qsizetype copied = 0;
  qsizetype i = 0;
  while (i < text.size()) {
    if (!isIPv6Character(text[i]) || (i > 0 && (isWordCharacter(text[i - 1]) || isIPv6Character(text[i - 1])))) {
      ++i;
      continue;
    }
    qsizetype end = i;
    while (end < text.size() && isIPv6Character(text[end])) ++end;
    const bool standsAlone = end == text.size() || !isWordCharacter(text[end]);
    qsizetype length = end - i;
    std::string candidate = text.mid(i, length).toStdString();
    while (standsAlone && !candidate.empty() && !CableAddress::isIPv6(candidate) &&
           (candidate.back() == '.' || candidate.back() == ':')) {
      candidate.pop_back();
      --length;
    }
    if (standsAlone && candidate.find(':') != std::string::npos && CableAddress::isIPv6(candidate) &&
        !ipv6MayStay(candidate)) {
      out += QStringView(text).mid(copied, i - copied);
      out += QString::fromUtf8(DiagnosticPrivacy::networkAddressOmitted.data(),
                               static_cast<qsizetype>(DiagnosticPrivacy::networkAddressOmitted.size()));
      copied = i + length;
    }
    i = end;
  }
  out += QStringView(text).mid(copied);
  return out;
}

}  // namespace

DiagnosticPrivacy::Account DiagnosticPrivacy::current() {
  Account account;
  const passwd* entry = getpwuid(getuid());
  if (const char* home = std::getenv("HOME"); home && *home) {
    account.home = home;
  } else if (entry && entry->pw_dir) {
    account.home = entry->pw_dir;
  }
  if (entry && entry->pw_name) {
    account.name = entry->pw_name;
  } else if (const char* user = std::getenv("USER"); user) {
    account.name = user;
  }
  return account;
}

std::string DiagnosticPrivacy::redact(std::string_view text) {
  return redact(text, current());
}

std::string DiagnosticPrivacy::redact(std::string_view text, std::string_view home) {
  return redact(text, Account{std::string(home), {}});
}

std::string DiagnosticPrivacy::redact(std::string_view text, const Account& account) {
  std::string kept = withoutInet6Lines(text);
  // A home of "/" would turn every path separator into "~".
  if (!account.home.empty() && account.home != "/") kept = replaceAll(kept, account.home, "~");

  const QString hardware = QString::fromUtf8(hardwareAddressOmitted.data(), hardwareAddressOmitted.size());
  const QString network = QString::fromUtf8(networkAddressOmitted.data(), networkAddressOmitted.size());
  QString redacted = withoutAccount(QString::fromStdString(kept), QString::fromStdString(account.name));
  redacted = replaceMatches(redacted, hardwareAddressPattern(), [&](const auto&) { return hardware; });
  redacted = replaceMatches(redacted, addressNamedInterfacePattern(),
                            [&](const auto& match) { return match.captured(1) + u'x' + hardware; });
  redacted = withoutIPv6Addresses(redacted);
  redacted = replaceMatches(redacted, ipv4Pattern(), [&](const QRegularExpressionMatch& match) {
    const QString address = match.captured(0);
    const bool stays = address.startsWith(u"169.254.") || address.startsWith(u"127.");
    return stays ? address : network;
  });
  return redacted.toStdString();
}

}  // namespace olvani
