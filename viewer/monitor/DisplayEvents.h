// The process-wide log of display, window and pointer events: the newest lines, read by the
// support details and the copied diagnostics. Most lines also go to the system log; nothing
// here is written to a file or sent anywhere. Safe from any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace olvani {

class DisplayEvents {
 public:
  static constexpr std::size_t limit = 300;
  // Where a line goes besides the log itself.
  using SystemLogWriter = std::function<void(std::string_view)>;

  // The one log of the process, writing to the system log under the category "window".
  static DisplayEvents& shared();
  explicit DisplayEvents(SystemLogWriter systemLog);

  // Records "HH:mm:ss.SSS", two spaces and the text, keeping the newest `limit` lines. Pointer
  // and picture-refresh lines come many a second, so they stay out of the system log.
  void note(std::string_view text);
  // "Display events: none yet." or "Display events (newest last):" and the lines.
  std::string report() const;

 private:
  SystemLogWriter systemLog_;
  mutable std::mutex lock_;  // guards lines_; never held while writing to the system log
  std::deque<std::string> lines_;
};

}  // namespace olvani
