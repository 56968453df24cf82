// The real objects behind the view model's ports: the engine, the renderer of each session, the
// monitor's windows, power and backlight, the link watcher, logind's wake notice, the Qt event
// filter for clicks and keys, the GPU self-tests and the dispatch main queue.
#pragma once

#include <functional>
#include <memory>

#include "viewer/model/ViewerModelPorts.h"

namespace olvani {

struct LiveOptions {
  // Runs a job on a thread whose network namespace the Viewer's sockets and their threads are to
  // live in, and waits for it (a thread starts in the namespace of the thread that makes it).
  // Empty: in place, in the process's own namespace.
  std::function<void(const std::function<void()>&)> networkThread;
};

// The application's ports. Call on the main thread once the QApplication exists and the main
// queue runs on its event loop; the model made from them is the one model of the run. Its engine
// measures the panel size on the GUI thread from then on (ViewerPanel::track).
ViewerModelPorts livePorts(LiveOptions options = {});

}  // namespace olvani
