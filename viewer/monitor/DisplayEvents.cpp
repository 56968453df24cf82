/*
 * Stamps each noted event, keeps it in a bounded in-memory queue shared by all threads under one
 * lock, and joins the queue into text on request.
 */
#include "viewer/monitor/DisplayEvents.h"

#include "platform/log/SystemLog.h"
#include "shared/foundation/Trace.h"

namespace olvani {

DisplayEvents& DisplayEvents::shared() {
  static auto* events = new DisplayEvents([log = platform::SystemLog("window")](std::string_view text) {
    log.write(text);
  });  // outlives every thread that may still note at exit
  return *events;
}

DisplayEvents::DisplayEvents(SystemLogWriter systemLog) : systemLog_(std::move(systemLog)) {}

void DisplayEvents::note(std::string_view text) {
  bool frequent = text.starts_with("Pointer") || text.starts_with("Full picture refresh");
  // The prefix match is case-sensitive, and an empty writer is skipped because calling it would
  // throw.
  if (!frequent && systemLog_) systemLog_(text);
  std::string line = wallClockStamp() + "  " + std::string(text);
  // Formatting is done by now, so the lock covers only the queue; a 301st line pushes out the
  // oldest.
  std::lock_guard guard(lock_);
  lines_.push_back(std::move(line));
  while (lines_.size() > limit) lines_.pop_front();
}

std::string DisplayEvents::report() const {
  std::lock_guard guard(lock_);
  if (lines_.empty()) return "Display events: none yet.";
  std::string out = "Display events (newest last):";
  for (const auto& line : lines_) {
    out += '\n';
    out += line;
  }
  return out;
}

}  // namespace olvani
