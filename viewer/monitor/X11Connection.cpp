/*
 * Wraps one xcb connection and the root window of its screen for small property reads. Names are
 * turned into atoms first, then a window's property is read as one number or as raw bytes; finding
 * a window's owner combines both. Each read is a blocking round trip, and a failed one comes back
 * as an empty value rather than an error.
 */
#include "viewer/monitor/X11Connection.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace olvani {

std::unique_ptr<X11Connection> X11Connection::open(const char* display) {
  if (!display) {
    display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
  }
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display, &screenNumber);
  // xcb_connect returns an object even when connecting failed, so the error must be asked for, and
  // the failed object still has to be disconnected.
  if (!connection || xcb_connection_has_error(connection)) {
    if (connection) xcb_disconnect(connection);
    return nullptr;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // The screen number comes from the display name: for ":0.1" it is 1, so the iterator steps once
  // to the second root.
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(connection);
    return nullptr;
  }
  return std::unique_ptr<X11Connection>(new X11Connection(connection, screens.data->root));
}

X11Connection::~X11Connection() {
  xcb_disconnect(connection_);
}

xcb_atom_t X11Connection::atom(const char* name) {
  for (const auto& [known, atom] : atoms_) {
    if (known == name) return atom;
  }
  // The 0 asks the server to create a missing atom, so a property nobody has published yet already
  // has the atom its later change events will carry.
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
  xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  // Only successful lookups are cached; a failed one is tried again at the next call.
  if (atom != XCB_ATOM_NONE) atoms_.emplace_back(name, atom);
  return atom;
}

std::optional<std::uint32_t> X11Connection::cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  if (window == XCB_WINDOW_NONE || property == XCB_ATOM_NONE) return std::nullopt;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1), nullptr);
  std::optional<std::uint32_t> value;
  // A property of another type or format is treated as absent, since reading its data as a 32-bit
  // number would give nonsense.
  if (reply && reply->type == type && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
    value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return value;
}

std::optional<std::string> X11Connection::bytes(xcb_window_t window, xcb_atom_t property) {
  if (window == XCB_WINDOW_NONE || property == XCB_ATOM_NONE) return std::nullopt;
  // Lengths are counted in four-byte units, so at most 4096 bytes are read.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  std::optional<std::string> value;
  // An absent property has type none and gives nothing, while one that exists but is empty gives
  // an empty string.
  if (reply && reply->type != XCB_ATOM_NONE) {
    int length = xcb_get_property_value_length(reply);
    value = std::string(static_cast<const char*>(xcb_get_property_value(reply)), length > 0 ? length : 0);
  }
  std::free(reply);
  return value;
}

X11WindowOwner windowOwner(X11Connection& x11, xcb_window_t window) {
  X11WindowOwner owner;
  owner.pid = x11.cardinal(window, x11.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
  if (auto wmClass = x11.bytes(window, XCB_ATOM_WM_CLASS)) {
    // Two NUL-terminated texts: the instance name, then the class name.
    std::size_t end = wmClass->find('\0');
    // For "term\0Term\0" the first NUL is at 4 and the next at 9, so 9 - 4 - 1 = 4 characters from
    // index 5 give "Term". If the second NUL is missing, the count becomes huge and substr stops
    // at the end of the text.
    if (end != std::string::npos) owner.name = wmClass->substr(end + 1, wmClass->find('\0', end + 1) - end - 1);
  }
  if (owner.pid) {
    // If the process has ended or the file cannot be read, getline leaves program empty.
    std::ifstream comm("/proc/" + std::to_string(*owner.pid) + "/comm");
    std::getline(comm, owner.program);
  }
  return owner;
}

}  // namespace olvani
