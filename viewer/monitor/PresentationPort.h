// What the presentation needs of the desktop: the application's focus and presentation options,
// the frontmost application, virtual desktops, screen changes and a one-shot timer. The system
// port serves them from Qt and the X11 root window; tests give a port of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWindow;

namespace olvani {

class MonitorDisplayWindow;

class PresentationPort {
 public:
  // Another application (or this one) became the active one.
  struct Activation {
    bool ownProcess = false;
    std::string name;        // the application's name, empty when unknown
    std::string identifier;  // the program's name, empty when unknown
  };

  // Callbacks the port calls on the main thread while it exists.
  struct Events {
    std::function<void()> becameActive;
    std::function<void()> resignedActive;
    std::function<void(QWindow* window)> keyWindowChanged;  // never null
    std::function<void()> screensChanged;
    std::function<void(const Activation& activation)> applicationActivated;
    std::function<void()> activeSpaceChanged;
  };

  virtual ~PresentationPort() = default;

  virtual void watch(Events events) = 0;

  // The application's presentation options: a value the presentation records and the desktop
  // applies as best it can.
  virtual std::uint32_t presentationOptions() const = 0;
  virtual void setPresentationOptions(std::uint32_t options) = 0;

  virtual bool applicationIsActive() const = 0;
  // The name of the application that owns the active window, when one is known.
  virtual std::optional<std::string> frontmostApplicationName() const = 0;
  // Whether the window is on the virtual desktop shown now (true without virtual desktops).
  virtual bool isOnActiveSpace(MonitorDisplayWindow& window) const = 0;

  // Runs job once on the main thread after the delay, unless the returned function is called
  // first.
  virtual std::function<void()> after(double seconds, std::function<void()> job) = 0;

  // The port of this desktop: Qt's application state and screens, and the X11 root window's
  // active window and current desktop when a window manager publishes them.
  static std::unique_ptr<PresentationPort> system();
};

}  // namespace olvani
