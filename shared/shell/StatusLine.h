// The status line of the tray menu: the service's status text, cut to what a menu item can show.
#pragma once

#include <string>

namespace olvani {

struct StatusLine {
  // Texts up to this many user-perceived characters are shown whole.
  static constexpr int limit = 100;
  // Longer ones keep this many and end in "…".
  static constexpr int kept = 97;

  // The menu item's title for a status text. Characters are grapheme clusters, so an emoji or a
  // letter with combining marks is never cut apart, and never inside its UTF-8 bytes.
  static std::string title(const std::string& status);
  // The number of user-perceived characters of a UTF-8 text.
  static int length(const std::string& text);
};

}  // namespace olvani
