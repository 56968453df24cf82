// Display power through the X server's DPMS extension: switch the displays off or on, and tell
// whether they are off. Safe from any thread; each call is one round trip to the local server.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace olvani {

class X11Connection;

class X11Dpms {
 public:
  // Results besides 0 (done) and the X server's own error codes.
  static constexpr int noDisplay = -1;    // no X server answers at the display
  static constexpr int noExtension = -2;  // the server has no DPMS

  // The X server at the display name (DISPLAY when absent).
  explicit X11Dpms(std::optional<std::string> display = std::nullopt);
  ~X11Dpms();

  // Whether an X server answers (it may still lack DPMS).
  bool hasDisplay();
  // Switches the displays off.
  int forceOff();
  // Switches the displays on and restarts the screen saver's idle time.
  int forceOn();
  // Whether the displays are in a DPMS power-saving level; absent when that cannot be told.
  std::optional<bool> asleep();

 private:
  // The open connection, opened again after a failure; null without a server. Call with lock_.
  X11Connection* connection();
  // 0 when the server has DPMS, else noExtension. Call with lock_.
  int requireExtension(X11Connection& x11);

  std::optional<std::string> display_;
  std::mutex lock_;
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace olvani
