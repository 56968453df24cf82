/*
 * Answers one question of the shared screen-state line from the Viewer's display-sleep probe; the
 * source's closure owns a share of the probe, so summary can hand over a temporary.
 */
#include "viewer/diagnostics/ViewerScreenState.h"

#include "viewer/monitor/DisplaySleepProbe.h"

namespace olvani {

ScreenState::Sources ViewerScreenState::sources(std::shared_ptr<DisplaySleepProbe> probe) {
  ScreenState::Sources sources;
  sources.mainAsleep = [probe = std::move(probe)] { return probe->mainDisplayAsleep(); };
  return sources;
}

std::string ViewerScreenState::summary() {
  return ScreenState::summary(sources(std::make_shared<DisplaySleepProbe>()));
}

}  // namespace olvani
