// Moving this computer's pointer to where the other computer's pointer is.
#pragma once

#include <QUuid>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "shared/channels/CursorPosition.h"

namespace olvani {

// A point in the root window's device pixels: the coordinates the X server moves the pointer in,
// origin at the top-left corner of the whole desktop, y growing downward.
struct DisplayPoint {
  double x = 0;
  double y = 0;

  friend bool operator==(const DisplayPoint&, const DisplayPoint&) = default;
};

// Moves the pointer as each position arrives, on the pointer channel's receive queue, without a
// hop to the main thread. The renderer, which knows where the picture lies on the screen,
// enables it for one session with a mapping from picture coordinates to display points, and
// disables it whenever the window, the application's focus or the picture's size changes, until
// it enables it again with a fresh mapping.
//
// Thread-safe: one lock serialises every operation, and the warp function runs under it, so it
// must not call back into the same object.
class DirectCursorWarp {
 public:
  // Moves the pointer to a point; true when it moved.
  using WarpFunction = std::function<bool(DisplayPoint)>;

  // Where the picture lies: a normalised position (x, y) maps to (originX + x × scaleX,
  // originY + y × scaleY) in the root window's device pixels. The origin is the picture's
  // top-left corner; the scale its width and height, so that (1, 1) is its bottom-right corner.
  // A renderer on a scaled screen multiplies its logical geometry by the device pixel ratio.
  struct Mapping {
    double originX = 0;
    double originY = 0;
    double scaleX = 0;
    double scaleY = 0;

    friend bool operator==(const Mapping&, const Mapping&) = default;
  };

  // Warps through the X server (see X11PointerWarp).
  DirectCursorWarp();
  explicit DirectCursorWarp(WarpFunction warp);

  // Stores the session and the mapping; nothing moves. For a session other than the stored one,
  // the last point becomes `at` (the point the renderer itself warped to, or none); for the
  // stored session it stays.
  void enable(const QUuid& session, const Mapping& mapping, std::optional<DisplayPoint> at);
  // Whether the warp is enabled for session.
  bool isEnabled(const QUuid& session) const;
  // Forgets the session, the mapping and the last point. The count of warps stays.
  void disable();

  // Moves the pointer to position's place for an enabled session, unless the pointer is hidden,
  // the target is not finite or the pointer is already there. True when the position was
  // handled for an enabled session, whether or not the warp succeeded; a failed warp forgets
  // the last point, so the same target is tried again next time. Callers may ignore the result.
  bool move(const CursorPosition& position, const QUuid& session);

  // Successful warps since creation.
  std::int64_t warps() const;

 private:
  mutable std::mutex lock_;
  std::optional<QUuid> session_;
  std::optional<Mapping> mapping_;
  std::optional<DisplayPoint> last_;
  std::int64_t count_ = 0;
  const WarpFunction warp_;
};

// The renderer's own record of the warps it does on the main thread, so that it does not warp
// to the same point twice. No lock: it lives on the main thread.
struct CursorWarpState {
  std::optional<DisplayPoint> last;

  // False, changing nothing, for a point that is not finite or equals the last one; otherwise
  // remembers the point and returns true.
  bool needsWarp(DisplayPoint point);
  void reset() { last.reset(); }
};

}  // namespace olvani
