// Display power through the X server: DPMS switches the displays off or on and tells whether
// they are off, and the suspension of the server's screen saver keeps its blanking and DPMS
// timers from running while a picture is shown. Safe from any thread; each call is a round trip
// or two to the local server.
//
// The person's DPMS setting is theirs: forcing the displays off needs DPMS switched on, so where
// it was off it is switched on for the sleep and off again at the next wake, at `restore()` and
// when this object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace olvani {

class X11Dpms {
 public:
  // Results besides 0 (done) and the X server's own error codes.
  static constexpr int noDisplay = -1;    // no X server answers at the display
  static constexpr int noExtension = -2;  // the server has no DPMS (or cannot suspend its screen saver)

  // The requests made of one X server, each on the same connection. Tests stand in for a server
  // with DPMS, which the private X server of the tests lacks.
  class Server {
   public:
    struct Info {
      bool enabled = false;  // DPMS is switched on
      bool on = true;        // the displays are at the On level
    };
    virtual ~Server() = default;
    // Connects where there is no working connection: 0, or noDisplay. `fresh` tells that the
    // connection is new, so that nothing held on an earlier one lasts.
    virtual int connect(bool& fresh) = 0;
    virtual bool hasDpms() = 0;
    virtual std::optional<Info> info() = 0;
    virtual int enable(bool enabled) = 0;
    virtual int forceLevel(bool on) = 0;
    // Restarts the screen saver's idle time.
    virtual int resetScreenSaver() = 0;
    // Suspends the screen saver (and DPMS's timers) once more, or once less; noExtension where
    // the server cannot.
    virtual int suspendScreenSaver(bool suspend) = 0;
  };

  // The X server at the display name (DISPLAY when absent).
  explicit X11Dpms(std::optional<std::string> display = std::nullopt);
  explicit X11Dpms(std::unique_ptr<Server> server);
  // Gives back DPMS's setting.
  ~X11Dpms();
  X11Dpms(const X11Dpms&) = delete;
  X11Dpms& operator=(const X11Dpms&) = delete;

  // Whether an X server answers (it may still lack DPMS).
  bool hasDisplay();
  // How many wakes and give-backs there were; a sleep asked for now passes it to forceOff.
  std::uint64_t wakes();
  // Switches the displays off, switching DPMS on first where it is off. With `askedAt` from
  // wakes(): nothing happens (0) when a wake or give-back came since.
  int forceOff(std::optional<std::uint64_t> askedAt = std::nullopt);
  // Switches the displays on, gives back DPMS's setting and restarts the screen saver's idle time.
  int forceOn();
  // Gives back DPMS's setting where forceOff changed it (switching it off wakes the displays).
  int restore();
  // Whether the displays are in a DPMS power-saving level; absent when that cannot be told.
  std::optional<bool> asleep();
  // Holds the screen saver and DPMS's timers off, once more or once less. The server ends the
  // holds with the connection; a new connection takes up those still held.
  int suspendScreenSaver(bool suspend);

 private:
  // 0 with a connection, noDisplay without. Call with lock_.
  int connect();
  // Switches DPMS off again where forceOff switched it on. Call with lock_.
  int giveBack();

  std::mutex lock_;
  std::unique_ptr<Server> server_;
  bool enabledHere_ = false;  // DPMS was off until forceOff switched it on
  std::uint64_t wakes_ = 0;
  int suspensions_ = 0;
};

}  // namespace olvani
