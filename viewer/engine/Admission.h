// Which Host connections the Viewer's engine takes, and when a new one replaces a session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace olvani {

// Pure rules, without state: the engine applies them on its queue.
struct Admission {
  enum class Decision {
    cancel,   // not a Host on this cable: dropped without a word
    accept,   // no session runs: the connection becomes the session
    replace,  // the session was silent long enough: it ends and the connection takes over
    refuse,   // the session was heard recently: the connection is dropped and the refusal noted
  };

  // A session silent at least this long (seconds) gives way to a new connection or probe.
  static constexpr double replaceAfterSilence = 5.0;

  // Whether a remote address may be a Host on the link whose own address is `linkAddress`: a
  // link-local address of the link's family that is not the link's own.
  static bool isPeerAddress(std::string_view remote, std::string_view linkAddress);
  // Whether a running session (heard `silentSeconds` ago) gives way.
  static bool sessionGivesWay(std::optional<double> silentSeconds);

  // The decision for a connection from `remote` (nothing when its address cannot be read) on
  // the link, with the current session's silence in seconds (nothing without a session).
  static Decision decide(const std::optional<std::string>& remote, std::string_view linkAddress,
                         std::optional<double> silentSeconds);
};

}  // namespace olvani
