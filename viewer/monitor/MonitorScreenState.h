// What the waiting screen shows, written by the view model: the standby phase, the seconds
// until the screen goes dark, a problem sentence and whether a cable is present. Main thread.
#pragma once

#include <optional>
#include <string>

#include "shared/foundation/Observable.h"
#include "shared/monitor/MonitorStandby.h"

namespace olvani {

struct MonitorScreenState {
  Observable<MonitorStandby::Phase> phase{MonitorStandby::Phase::waiting};
  // Absent hides the countdown.
  Observable<std::optional<int>> seconds{60};
  // When set, the title reads "Check display" and the sentence stands below it.
  Observable<std::optional<std::string>> problem;
  // Chooses the hint below the title.
  Observable<bool> cable{false};
};

}  // namespace olvani
