// A test's own look at an X server: the windows shown on it, their titles and places, and key
// presses typed through the XTEST extension as a keyboard would.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace olvani::testing {

// Holds one xcb connection for the object's lifetime and asks the server afresh on each window or
// key query, so a caller waiting for a change can simply call again. A title search walks the
// root's children, drops those not viewable and reads each remaining title. Typing goes the other
// way: a symbol is looked up in the server's keyboard mapping, and the resulting keycode is sent
// as faked press and release events. Each query blocks until its reply arrives, and each reply is
// freed here after use.
class XSession {
 public:
  struct Window {
    xcb_window_t id;
    std::string title;
    int x, y, width, height;
  };

  static std::unique_ptr<XSession> open(const std::string& display) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
    // xcb_connect returns a connection object even when it fails, so the error is asked for
    // separately and the object still has to be disconnected.
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    return std::unique_ptr<XSession>(new XSession(connection));
  }
  ~XSession() { xcb_disconnect(connection_); }

  // Both sizes come from the setup data received on connecting, so a later resize of the screen
  // does not show here.
  int screenWidth() const { return screen_->width_in_pixels; }
  int screenHeight() const { return screen_->height_in_pixels; }

  // The top-level windows that are shown, bottom to top.
  std::vector<Window> shownWindows() {
    std::vector<Window> windows;
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr);
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      const xcb_window_t id = children[i];
      auto* attributes =
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, id), nullptr);
      // A window can be destroyed after the tree was read; its reply is then null and it is left
      // out, as it is at the geometry request below.
      const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (!shown) continue;
      auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id), nullptr);
      if (!geometry) continue;
      // The position is relative to the parent, here the root, so it is a place on the screen.
      windows.push_back({id, title(id), geometry->x, geometry->y, geometry->width, geometry->height});
      std::free(geometry);
    }
    std::free(tree);
    return windows;
  }

  // With several windows of the same title, the lowest in the stacking order is returned.
  std::optional<Window> shownWindow(const std::string& title) {
    for (const auto& window : shownWindows()) {
      if (window.title == title) return window;
    }
    return std::nullopt;
  }

  // Presses and releases the key with the given symbol, with Control held when asked.
  bool type(xcb_keysym_t symbol, bool control) {
    const auto key = keycode(symbol);
    const auto ctrl = keycode(0xffe3);  // Control_L
    // Control's keycode must be found even when it is not asked for; nothing has been pressed yet
    // at this point.
    if (!key || !ctrl) return false;
    if (control) fake(XCB_KEY_PRESS, *ctrl);
    fake(XCB_KEY_PRESS, *key);
    fake(XCB_KEY_RELEASE, *key);
    if (control) fake(XCB_KEY_RELEASE, *ctrl);
    // The faked events have no replies to wait for, so without the flush they could stay in xcb's
    // output buffer. True means they were sent, not that a window took them.
    xcb_flush(connection_);
    return true;
  }

 private:
  explicit XSession(xcb_connection_t* connection)
      : connection_(connection), screen_(xcb_setup_roots_iterator(xcb_get_setup(connection)).data) {}

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  std::string title(xcb_window_t window) {
    using Names = std::pair<xcb_atom_t, xcb_atom_t>;
    for (const auto& [property, type] :
         {Names{atom("_NET_WM_NAME"), atom("UTF8_STRING")}, Names{XCB_ATOM_WM_NAME, XCB_ATOM_STRING}}) {
      // The length counts 4-byte units, so at most 4096 bytes of a title are read.
      auto* reply = xcb_get_property_reply(connection_,
                                           xcb_get_property(connection_, 0, window, property, type, 0, 1024), nullptr);
      if (!reply) continue;
      std::string text(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
      std::free(reply);
      // A property that is absent or of another type gives an empty value, which leads on to the
      // older WM_NAME.
      if (!text.empty()) return text;
    }
    return {};
  }

  std::optional<xcb_keycode_t> keycode(xcb_keysym_t symbol) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    auto* mapping = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
    if (!mapping) return std::nullopt;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
    std::optional<xcb_keycode_t> found;
    for (int code = 0; code < count && !found; ++code) {
      for (int column = 0; column < mapping->keysyms_per_keycode; ++column) {
        // The symbols lie in one flat array, a row per keycode. With 7 columns and a first keycode
        // of 8, a match at index 112 is row 16, column 0, hence keycode 24.
        if (symbols[code * mapping->keysyms_per_keycode + column] == symbol) {
          found = static_cast<xcb_keycode_t>(first + code);
          break;
        }
      }
    }
    std::free(mapping);
    return found;
  }

  void fake(std::uint8_t type, xcb_keycode_t key) {
    xcb_test_fake_input(connection_, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  xcb_connection_t* connection_;
  // Points into the connection's setup data: never freed here, and valid only until the
  // disconnect.
  xcb_screen_t* screen_;
};

}  // namespace olvani::testing
