/*
 * Keeps the newest lines of the connection trail in memory and also writes them to the system log.
 * Link-local addresses are replaced before a line is logged or stored. The keyed note drops a
 * value equal to the key's last one and hands changes to the plain note, which stamps the line and
 * trims the oldest; the report joins what remains.
 */
#include "shared/foundation/Trace.h"

#include <sys/time.h>
#include <time.h>

#include <cctype>
#include <cstdio>

namespace olvani {

namespace {

bool isWordCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexOrColon(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':';
}

// Length of a link-local IPv6 address at text[i]: "fe80:" in lower case, hex digits and
// colons, and an optional zone ("%" and letters or digits); 0 when none starts there.
std::size_t ipv6At(std::string_view text, std::size_t i) {
  if (text.compare(i, 5, "fe80:") != 0) return 0;
  std::size_t end = i + 5;
  while (end < text.size() && isHexOrColon(text[end])) ++end;
  // The bare prefix with nothing after it is not taken as an address.
  if (end == i + 5) return 0;
  // A '%' counts only with a letter or digit after it, so "fe80::1% done" keeps its percent sign.
  if (end + 1 < text.size() && text[end] == '%' && std::isalnum(static_cast<unsigned char>(text[end + 1]))) {
    ++end;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
  }
  return end - i;
}

// Length of 169.254.x.y standing as a whole word at text[i] (x and y one to three digits).
std::size_t ipv4At(std::string_view text, std::size_t i) {
  if (i > 0 && isWordCharacter(text[i - 1])) return 0;
  if (text.compare(i, 8, "169.254.") != 0) return 0;
  std::size_t end = i + 8;
  for (int group = 0; group < 2; ++group) {
    std::size_t start = end;
    while (end < text.size() && isDigit(text[end])) ++end;
    // The whole run of digits is read first, so a group of four refuses the match instead of
    // leaving its last digit behind.
    if (end == start || end - start > 3) return 0;
    if (group == 0) {
      if (end >= text.size() || text[end] != '.') return 0;
      ++end;
    }
  }
  // A full stop may follow, so an address that ends a sentence is still found.
  if (end < text.size() && isWordCharacter(text[end])) return 0;
  return end - i;
}

}  // namespace

std::string wallClockStamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return buffer;
}

Trace& Trace::shared() {
  static Trace* trace = new Trace();  // outlives every thread that may still note at exit
  return *trace;
}

Trace::Trace() = default;

std::string Trace::withoutAddresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = ipv6At(text, i);
    if (length == 0) length = ipv4At(text, i);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    out += "[cable address]";
    i += length;
  }
  return out;
}

void Trace::note(std::string_view text) {
  std::string hidden = withoutAddresses(text);
  log_.write(hidden);
  std::string line = wallClockStamp() + "  " + hidden;
  std::lock_guard guard(lock_);
  lines_.push_back(std::move(line));
  while (lines_.size() > limit) lines_.pop_front();
}

void Trace::note(std::string_view key, std::string_view changedTo) {
  std::string value = withoutAddresses(changedTo);
  {
    std::lock_guard guard(lock_);
    auto it = states_.find(key);
    if (it != states_.end() && it->second == value) return;
    states_[std::string(key)] = value;
  }
  // The guard's block has ended by here: the plain note locks the same mutex, which a thread must
  // not lock twice.
  note(std::string(key) + ": " + value);
}

std::string Trace::report() const {
  std::lock_guard guard(lock_);
  if (lines_.empty()) return "Connection trail: nothing yet.";
  std::string out = "Connection trail (newest last):";
  for (const auto& line : lines_) {
    out += '\n';
    out += line;
  }
  return out;
}

}  // namespace olvani
