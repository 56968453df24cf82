// A private connection to the X server named by DISPLAY, for what Qt does not offer: the root
// window's properties, the window manager's active window and desktops, and DPMS. Absent
// without an X server (the offscreen platform, Wayland without XWayland, CI).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace olvani {

class X11Connection {
 public:
  // Null when no X server answers at the display (DISPLAY when null).
  static std::unique_ptr<X11Connection> open(const char* display = nullptr);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  xcb_window_t root() const { return root_; }
  // The atom of a name, interned on first use.
  xcb_atom_t atom(const char* name);

  // The first 32-bit value of a property of the given type; absent when the window lacks it.
  std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  // The raw bytes of a property of any type (at most 4 KiB); absent when the window lacks it.
  std::optional<std::string> bytes(xcb_window_t window, xcb_atom_t property);

 private:
  X11Connection(xcb_connection_t* connection, xcb_window_t root) : connection_(connection), root_(root) {}
  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

// Who owns an X11 window, as the window manager's conventions tell it.
struct X11WindowOwner {
  std::optional<std::uint32_t> pid;  // _NET_WM_PID
  std::string name;                  // the class part of WM_CLASS
  std::string program;               // the process's command name
};
X11WindowOwner windowOwner(X11Connection& x11, xcb_window_t window);

}  // namespace olvani
