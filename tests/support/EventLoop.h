// Waiting on Qt's event loop in a test.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <functional>

namespace olvani::testing {

// Turns the event loop until predicate holds or the time is up.
inline bool spinUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  QElapsedTimer clock;
  clock.start();
  // Qt's processEvents with a time limit never blocks (it drops WaitForMoreEvents), so a loop of
  // it kept a core busy for the whole wait, taking processor time from the child under test.
  // Here the thread sleeps until an event comes, and this timer's tick is one every 10 ms, so
  // what no event announces (a file appearing, a child's exit) is still seen within 10 ms.
  QTimer tick;
  tick.start(10);
  while (!predicate()) {
    if (clock.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace olvani::testing
