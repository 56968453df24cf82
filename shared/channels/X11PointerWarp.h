// Moving the pointer through the X server, from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "shared/channels/DirectCursorWarp.h"

struct xcb_connection_t;

namespace olvani {

// Warps the X pointer over a connection of its own, so that the pointer channel's receive queue
// can move the pointer without the GUI thread (Qt's own pointer calls belong to that thread).
// Thread-safe. The connection is made on the first warp and closed with the object.
class X11PointerWarp {
 public:
  // display: an X display name; empty for $DISPLAY.
  explicit X11PointerWarp(std::string display = {});
  ~X11PointerWarp();
  X11PointerWarp(const X11PointerWarp&) = delete;
  X11PointerWarp& operator=(const X11PointerWarp&) = delete;

  // Moves the pointer to the device pixel that holds point (coordinates rounded down) in the
  // root window of the display's default screen; the server keeps it on the screen. True once
  // the server has carried the move out. False for a point that is not finite, when no X server
  // can be reached (a connection that fails is not tried again) or when the server refuses.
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

  std::mutex lock_;
  const std::string display_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  bool tried_ = false;
};

}  // namespace olvani
