/*
 * Ties one slot to a system bus signal for the object's lifetime; of the two signals around a
 * sleep, only the one after it reaches the handler.
 */
#include "viewer/model/SystemWakeWatch.h"

#include <utility>

namespace olvani {

SystemWakeWatch::SystemWakeWatch(std::function<void()> onWake, QDBusConnection systemBus)
    : onWake_(std::move(onWake)), bus_(std::move(systemBus)) {
  if (!bus_.isConnected()) return;
  watching_ = bus_.connect(service, path, interface, "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

SystemWakeWatch::~SystemWakeWatch() {
  // Undoes only a connection that was made, with the same arguments.
  if (watching_) bus_.disconnect(service, path, interface, "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

void SystemWakeWatch::prepareForSleep(bool sleeping) {
  if (!sleeping && onWake_) onWake_();
}

}  // namespace olvani
