// Puts the displays to sleep, one request at a time, and reports how it ended on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "viewer/monitor/X11Dpms.h"

namespace olvani {

class DisplaySleeper {
 public:
  virtual ~DisplaySleeper() = default;

  // Starts the sleep. `finished` follows later on the main queue with the status (0: the
  // displays sleep). Returns the reason when the sleep cannot start; `finished` then never comes.
  virtual std::optional<std::string> start(std::function<void(int status)> finished) = 0;
  // Asks a running sleep to end early; its `finished` still follows.
  virtual void terminate() = 0;
  // Gives back what sleeping changed in the person's display settings; a sleep that has not
  // begun yet then does nothing.
  virtual void restore() = 0;

  // Sleep through the X server's DPMS, off the main thread.
  static std::shared_ptr<DisplaySleeper> dpms(std::shared_ptr<X11Dpms> dpms);
};

}  // namespace olvani
