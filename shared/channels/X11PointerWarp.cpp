#include "shared/channels/X11PointerWarp.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace olvani {

namespace {

// X coordinates are 16-bit; the server keeps the pointer on the screen anyway.
std::int16_t coordinate(double value) {
  constexpr double low = std::numeric_limits<std::int16_t>::min();
  constexpr double high = std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(std::clamp(std::floor(value), low, high));
}

}  // namespace

X11PointerWarp::X11PointerWarp(std::string display, platform::UptimeSource clock)
    : display_(std::move(display)), clock_(std::move(clock)) {}

X11PointerWarp::~X11PointerWarp() {
  disconnect();
}

void X11PointerWarp::disconnect() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
  connection_ = nullptr;
}

bool X11PointerWarp::connect() {
  if (connection_ != nullptr) return true;
  const std::uint64_t now = clock_();
  if (lastAttempt_ && now - *lastAttempt_ < retryNanoseconds) return false;
  lastAttempt_ = now;
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);  // an errored connection is still an object to free
    return false;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return false;
  }
  root_ = screens.data->root;
  connection_ = connection;
  return true;
}

bool X11PointerWarp::warp(DisplayPoint point) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
  std::lock_guard guard(lock_);
  if (!connect()) return false;
  // A checked request waits for the server's answer: true means the pointer has moved, and a
  // query made after it sees the new place.
  const xcb_void_cookie_t cookie =
      xcb_warp_pointer_checked(connection_, XCB_NONE, root_, 0, 0, 0, 0, coordinate(point.x), coordinate(point.y));
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(connection_, cookie), &std::free);
  if (xcb_connection_has_error(connection_)) {
    // The server is gone: a later warp connects again, at most once a second.
    disconnect();
    return false;
  }
  return error == nullptr;
}

bool X11PointerWarp::moves() {
  return QGuiApplication::instance() == nullptr || QGuiApplication::platformName() == QLatin1String("xcb");
}

DirectCursorWarp::WarpFunction X11PointerWarp::function() {
  if (!moves()) return [](DisplayPoint) { return false; };
  auto warp = std::make_shared<X11PointerWarp>();
  return [warp](DisplayPoint point) { return warp->warp(point); };
}

}  // namespace olvani
