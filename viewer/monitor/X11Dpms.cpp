#include "viewer/monitor/X11Dpms.h"

#include <xcb/dpms.h>

#include <cstdlib>

#include "viewer/monitor/X11Connection.h"

namespace olvani {

X11Dpms::X11Dpms(std::optional<std::string> display) : display_(std::move(display)) {}
X11Dpms::~X11Dpms() = default;

X11Connection* X11Dpms::connection() {
  if (connection_ && xcb_connection_has_error(connection_->get())) connection_.reset();
  if (!connection_) connection_ = X11Connection::open(display_ ? display_->c_str() : nullptr);
  return connection_.get();
}

int X11Dpms::requireExtension(X11Connection& x11) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x11.get(), &xcb_dpms_id);
  if (!extension || !extension->present) return noExtension;
  return 0;
}

bool X11Dpms::hasDisplay() {
  std::lock_guard guard(lock_);
  return connection() != nullptr;
}

namespace {
int check(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  if (!error) return 0;
  int code = error->error_code;
  std::free(error);
  return code;
}
}  // namespace

int X11Dpms::forceOff() {
  std::lock_guard guard(lock_);
  X11Connection* x11 = connection();
  if (!x11) return noDisplay;
  if (int missing = requireExtension(*x11)) return missing;
  // Forcing a level needs DPMS switched on, as the X server's own tools do it.
  if (int failed = check(x11->get(), xcb_dpms_enable_checked(x11->get()))) return failed;
  return check(x11->get(), xcb_dpms_force_level_checked(x11->get(), XCB_DPMS_DPMS_MODE_OFF));
}

int X11Dpms::forceOn() {
  std::lock_guard guard(lock_);
  X11Connection* x11 = connection();
  if (!x11) return noDisplay;
  int reset = check(x11->get(), xcb_force_screen_saver_checked(x11->get(), XCB_SCREEN_SAVER_RESET));
  if (requireExtension(*x11) != 0) return reset;
  xcb_dpms_info_reply_t* info = xcb_dpms_info_reply(x11->get(), xcb_dpms_info(x11->get()), nullptr);
  bool enabled = info && info->state;
  std::free(info);
  // A server with DPMS switched off keeps its displays on already.
  if (!enabled) return reset;
  int on = check(x11->get(), xcb_dpms_force_level_checked(x11->get(), XCB_DPMS_DPMS_MODE_ON));
  return on != 0 ? on : reset;
}

std::optional<bool> X11Dpms::asleep() {
  std::lock_guard guard(lock_);
  X11Connection* x11 = connection();
  if (!x11 || requireExtension(*x11) != 0) return std::nullopt;
  xcb_dpms_info_reply_t* info = xcb_dpms_info_reply(x11->get(), xcb_dpms_info(x11->get()), nullptr);
  if (!info) return std::nullopt;
  bool off = info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
  std::free(info);
  return off;
}

}  // namespace olvani
