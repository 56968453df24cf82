// Clicks and key presses in the application's own windows, heard without taking them.
#pragma once

#include <QObject>
#include <functional>

namespace olvani {

// An application-wide event filter: for every left-button press and key press that reaches one
// of the application's windows it calls the handler, then lets the event go on unchanged. Each
// input event is counted once, at its window (widgets inside see it again; they are not asked).
// Main thread; filters while it exists.
class LocalActivityMonitor : public QObject {
 public:
  explicit LocalActivityMonitor(std::function<void()> onActivity);
  ~LocalActivityMonitor() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> onActivity_;
};

}  // namespace olvani
