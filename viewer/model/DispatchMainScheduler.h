// The view model's main queue in the application: the main queue of platform/dispatch (on the Qt
// event loop), measured on the monotonic uptime.
#pragma once

#include <memory>

#include "viewer/model/ViewerModelPorts.h"

namespace olvani {

std::shared_ptr<MainScheduler> dispatchMainScheduler();

}  // namespace olvani
