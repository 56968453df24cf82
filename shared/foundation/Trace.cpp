#include "shared/foundation/Trace.h"

#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <regex>

namespace olvani {

namespace {
const std::regex& addressPattern() {
  // Link-local IPv6 written with a lower-case prefix, with an optional zone; IPv4 169.254.x.y
  // standing as a whole word. ECMAScript's \b and \d mean what the trail's rules ask for.
  static const std::regex pattern(R"(fe80:[0-9A-Fa-f:]+(?:%[A-Za-z0-9]+)?|\b169\.254\.\d{1,3}\.\d{1,3}\b)",
                                  std::regex::ECMAScript | std::regex::optimize);
  return pattern;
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
  return std::regex_replace(std::string(text), addressPattern(), "[cable address]");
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
