// Whether the main display sleeps. Linux sends no notice when the displays sleep or wake, so the
// view model asks this about once a second while the service runs.
#pragma once

#include <memory>
#include <optional>

#include "viewer/monitor/X11Dpms.h"

namespace olvani {

class DisplaySleepProbe {
 public:
  explicit DisplaySleepProbe(std::shared_ptr<X11Dpms> dpms = std::make_shared<X11Dpms>()) : dpms_(std::move(dpms)) {}

  // True while the X server keeps its displays in a DPMS power-saving level, false while they
  // are on; absent without an X server with DPMS (the answer is then unknown).
  std::optional<bool> mainDisplayAsleep() { return dpms_->asleep(); }

 private:
  std::shared_ptr<X11Dpms> dpms_;
};

}  // namespace olvani
