// The process-wide connection trail: the newest lines of what happened to the cable
// connection, with every cable link address hidden, for the support report. Each line also goes
// to the system log. Nothing here is sent anywhere.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log/SystemLog.h"

namespace olvani {

class Trace {
 public:
  static constexpr std::size_t limit = 400;

  static Trace& shared();
  Trace();

  // Records one line: "HH:mm:ss.SSS", two spaces, the text with addresses hidden.
  void note(std::string_view text);
  // Records "key: value" only when the value (with addresses hidden) differs from the last one
  // recorded for that key.
  void note(std::string_view key, std::string_view changedTo);
  // "Connection trail: nothing yet." or "Connection trail (newest last):" and the lines.
  std::string report() const;

  // The text with every link-local address replaced by "[cable address]".
  static std::string withoutAddresses(std::string_view text);

 private:
  mutable std::mutex lock_;  // guards lines_ and states_; never held while logging
  std::deque<std::string> lines_;
  std::map<std::string, std::string, std::less<>> states_;
  platform::SystemLog log_{"trace"};
};

// "HH:mm:ss.SSS" of the current wall-clock time in the local time zone.
std::string wallClockStamp();

}  // namespace olvani
