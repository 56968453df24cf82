// Moving the pointer through the X server, from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Uptime.h"
#include "shared/channels/DirectCursorWarp.h"

struct xcb_connection_t;

namespace olvani {

// Warps the X pointer over a connection of its own, so that the pointer channel's receive queue
// can move the pointer without the GUI thread (Qt's own pointer calls belong to that thread).
// Thread-safe. The connection is made on the first warp and closed with the object; one that
// cannot be made, or that fails later (the server went away), is made again at the first warp
// after a second, so a server that comes back is used again without a warp each time waiting
// for one that does not.
class X11PointerWarp {
 public:
  // Between two attempts to connect.
  static constexpr std::uint64_t retryNanoseconds = 1'000'000'000;

  // display: an X display name; empty for $DISPLAY. clock: times the attempts (tests give theirs).
  explicit X11PointerWarp(std::string display = {}, platform::UptimeSource clock = platform::systemUptime());
  ~X11PointerWarp();
  X11PointerWarp(const X11PointerWarp&) = delete;
  X11PointerWarp& operator=(const X11PointerWarp&) = delete;

  // Moves the pointer to the device pixel that holds point (coordinates rounded down) in the
  // root window of the display's default screen; the server keeps it on the screen. True once
  // the server has carried the move out. False for a point that is not finite, when no X server
  // can be reached (or it is not a second since the last attempt) or when the server refuses.
  bool warp(DisplayPoint point);

  // Whether a warp moves the pointer the user sees: false inside a Qt application that does not
  // run on X11 (a native Wayland session), where the compositor owns the pointer and moving the
  // X server's pointer would move nothing on the screen. Call where the application is made
  // (the main thread), or before it exists.
  static bool moves();
  // DirectCursorWarp's default: an X11PointerWarp of $DISPLAY where warps move the pointer,
  // elsewhere a function that returns false at once. Called as moves() is.
  static DirectCursorWarp::WarpFunction function();

 private:
  bool connect();
  void disconnect();

  std::mutex lock_;
  const std::string display_;
  const platform::UptimeSource clock_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::optional<std::uint64_t> lastAttempt_;
};

}  // namespace olvani
