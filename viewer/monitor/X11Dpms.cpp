#include "viewer/monitor/X11Dpms.h"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

#include <cstdlib>

#include "viewer/monitor/X11Connection.h"

namespace olvani {

namespace {

int check(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  if (!error) return 0;
  int code = error->error_code;
  std::free(error);
  return code;
}

// The requests on a private xcb connection, opened again after a failure.
class XcbServer final : public X11Dpms::Server {
 public:
  explicit XcbServer(std::optional<std::string> display) : display_(std::move(display)) {}

  int connect(bool& fresh) override {
    if (connection_ && xcb_connection_has_error(connection_->get())) connection_.reset();
    fresh = !connection_;
    if (fresh) {
      connection_ = X11Connection::open(display_ ? display_->c_str() : nullptr);
      canSuspend_.reset();
    }
    return connection_ ? 0 : X11Dpms::noDisplay;
  }
  bool hasDpms() override {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x11(), &xcb_dpms_id);
    return extension && extension->present;
  }
  std::optional<Info> info() override {
    xcb_dpms_info_reply_t* reply = xcb_dpms_info_reply(x11(), xcb_dpms_info(x11()), nullptr);
    if (!reply) return std::nullopt;
    Info info{reply->state != 0, reply->power_level == XCB_DPMS_DPMS_MODE_ON};
    std::free(reply);
    return info;
  }
  int enable(bool enabled) override {
    return check(x11(), enabled ? xcb_dpms_enable_checked(x11()) : xcb_dpms_disable_checked(x11()));
  }
  int forceLevel(bool on) override {
    return check(x11(), xcb_dpms_force_level_checked(x11(), on ? XCB_DPMS_DPMS_MODE_ON : XCB_DPMS_DPMS_MODE_OFF));
  }
  int resetScreenSaver() override {
    return check(x11(), xcb_force_screen_saver_checked(x11(), XCB_SCREEN_SAVER_RESET));
  }
  int suspendScreenSaver(bool suspend) override {
    if (!canSuspend()) return X11Dpms::noExtension;
    return check(x11(), xcb_screensaver_suspend_checked(x11(), suspend ? 1 : 0));
  }

 private:
  xcb_connection_t* x11() const { return connection_->get(); }

  // The suspension came with version 1.1 of the screen-saver extension.
  bool canSuspend() {
    if (canSuspend_) return *canSuspend_;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x11(), &xcb_screensaver_id);
    bool can = false;
    if (extension && extension->present) {
      auto* version = xcb_screensaver_query_version_reply(x11(), xcb_screensaver_query_version(x11(), 1, 1), nullptr);
      can = version && (version->server_major_version > 1 ||
                        (version->server_major_version == 1 && version->server_minor_version >= 1));
      std::free(version);
    }
    canSuspend_ = can;
    return can;
  }

  std::optional<std::string> display_;
  std::unique_ptr<X11Connection> connection_;
  std::optional<bool> canSuspend_;
};

}  // namespace

X11Dpms::X11Dpms(std::optional<std::string> display) : server_(std::make_unique<XcbServer>(std::move(display))) {}
X11Dpms::X11Dpms(std::unique_ptr<Server> server) : server_(std::move(server)) {}

X11Dpms::~X11Dpms() {
  restore();
}

int X11Dpms::connect() {
  bool fresh = false;
  if (int missing = server_->connect(fresh)) return missing;
  // The server let the holds of the old connection go with it.
  if (fresh) {
    for (int i = 0; i < suspensions_; ++i) server_->suspendScreenSaver(true);
  }
  return 0;
}

bool X11Dpms::hasDisplay() {
  std::lock_guard guard(lock_);
  return connect() == 0;
}

std::uint64_t X11Dpms::wakes() {
  std::lock_guard guard(lock_);
  return wakes_;
}

int X11Dpms::forceOff(std::optional<std::uint64_t> askedAt) {
  std::lock_guard guard(lock_);
  // The screen was asked to light, or the service stopped, while this sleep waited its turn.
  if (askedAt && *askedAt != wakes_) return 0;
  if (int missing = connect()) return missing;
  if (!server_->hasDpms()) return noExtension;
  // Without the setting as it stands, it could not be given back: leave it alone.
  auto info = server_->info();
  if (!info) return noExtension;
  // Forcing a level needs DPMS switched on, as the X server's own tools do it; where the person
  // had it off, it goes off again at the wake.
  if (!info->enabled) {
    if (int failed = server_->enable(true)) return failed;
    enabledHere_ = true;
  }
  return server_->forceLevel(false);
}

int X11Dpms::forceOn() {
  std::lock_guard guard(lock_);
  ++wakes_;
  if (int missing = connect()) return missing;
  int reset = server_->resetScreenSaver();
  if (!server_->hasDpms()) return reset;
  int on = 0;
  if (enabledHere_) {
    on = giveBack();
  } else if (auto info = server_->info(); info && info->enabled) {
    on = server_->forceLevel(true);
  }
  // A server with DPMS switched off keeps its displays on already.
  return on != 0 ? on : reset;
}

int X11Dpms::restore() {
  std::lock_guard guard(lock_);
  ++wakes_;
  return giveBack();
}

int X11Dpms::giveBack() {
  if (!enabledHere_) return 0;
  if (int missing = connect()) return missing;
  // On first: a server that keeps the displays at their level when DPMS goes off would leave them dark.
  int on = server_->forceLevel(true);
  int off = server_->enable(false);
  if (off == 0) enabledHere_ = false;
  return off != 0 ? off : on;
}

int X11Dpms::suspendScreenSaver(bool suspend) {
  std::lock_guard guard(lock_);
  if (!suspend && suspensions_ == 0) return 0;
  int missing = connect();
  // A hold ends here whether or not the server still answers.
  if (!suspend) --suspensions_;
  if (missing) return missing;
  int result = server_->suspendScreenSaver(suspend);
  if (suspend && result == 0) ++suspensions_;
  return result;
}

std::optional<bool> X11Dpms::asleep() {
  std::lock_guard guard(lock_);
  if (connect() != 0 || !server_->hasDpms()) return std::nullopt;
  auto info = server_->info();
  if (!info) return std::nullopt;
  return info->enabled && !info->on;
}

}  // namespace olvani
