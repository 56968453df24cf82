// The renderer of one session: the other computer's desktop drawn full screen on this one, its
// pointer image worn by this computer's pointer and moved to where its pointer is, and a
// description of its state for diagnostics.
#pragma once

// The GPU layer's Vulkan header comes before Qt's (through PictureView.h).
#include "viewer/render/PictureView.h"
// clang-format off
#include <QCursor>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QUuid>
// clang-format on

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/channels/CursorPosition.h"
#include "shared/channels/CursorShape.h"
#include "shared/channels/DirectCursorWarp.h"
#include "shared/codec/TileUpdate.h"
#include "shared/foundation/CorvelError.h"
#include "viewer/monitor/MonitorDisplayWindow.h"
#include "viewer/monitor/MonitorPresentation.h"
#include "viewer/render/PictureDrawing.h"
#include "viewer/render/PointerMapping.h"
#include "viewer/render/PointerOverlay.h"

namespace olvani {

// One per session, made when the session becomes ready and closed when it ends. Main thread
// only: every operation is called there, and a frame is drawn inside display() or, while the
// display has no drawable free, on a later turn of the main thread's event loop; the main thread
// never waits for one. Only a frame's completion runs elsewhere (the GPU's completion thread).
class Renderer : public std::enable_shared_from_this<Renderer> {
 public:
  // nullopt when the frame was shown, else its failure.
  using Completion = PictureDrawing::Completion;

  // Makes the display window "Olvani Display" (on `screen`, else the Viewer's screen) with the
  // picture view inside, registers it with the presentation, makes the GPU objects and disables
  // the direct pointer warp (shared with the view model, which moves the pointer through it on
  // the pointer channel's queue). Throws CorvelError "Viewer requires a working Metal GPU and a
  // display." without a GPU device, a screen or a window surface, or the GPU library's or GPU
  // layer's error.
  static std::shared_ptr<Renderer> make(MonitorPresentation& presentation,
                                        std::shared_ptr<DirectCursorWarp> directCursor, QUuid session,
                                        QScreen* screen = nullptr);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Draws the update now, or as soon as the display has a drawable free, after the frames
  // handed over before it. The completion is called exactly once: with a failure when the
  // frame cannot be drawn ("Renderer already has a pending frame." for a third frame while two
  // wait, "Viewer window was closed.", "A new display needs a full tile baseline.", "The iMac
  // display is unavailable. Wake it and reconnect." when no drawable comes within
  // acquisitionLimit, ...), otherwise once the GPU has finished, from its completion thread,
  // with nullopt or the GPU's failure.
  void display(const TileUpdate& update, Completion completion);

  // The engine has at most two frames outstanding, so the second may come while the first
  // waits for a drawable.
  static constexpr std::size_t pendingLimit = 2;
  // How long a frame waits for a drawable before it ends as the display being unavailable.
  static constexpr std::chrono::milliseconds acquisitionLimit{1000};
  // How often a frame without a drawable asks again: a drawable is freed at the display's
  // refresh, and each turn costs the main thread one acquisition call.
  static constexpr std::chrono::milliseconds acquisitionRetry{1};
  // Frames handed over and not yet committed to the GPU or failed.
  std::size_t pendingFrames() const { return frames_.size(); }

  // Shows the window through the presentation; with activate the application takes the focus
  // and the pointer is hidden until the first visible pointer position.
  void show(bool activate);
  // Hides the window, gives the pointer back and drops the GPU resources (frames in flight keep
  // theirs until they are done).
  void close();
  // The other computer's pointer image, worn over the picture.
  void setCursor(const CursorShape& shape);
  // One pointer position of the other computer. While the window has the focus and shows a
  // picture, the first visible position moves the pointer here and arms the direct warp with
  // the picture's place; otherwise the direct warp is disarmed. Where this computer's pointer
  // cannot be moved (a Wayland session), the picture wears the other's pointer instead: drawn
  // over it with its hot spot where the position lies, without drawing the picture anew.
  void moveCursor(const CursorPosition& position);
  // Three sentences on frames, pointer and picture, for the support details.
  std::string diagnosticDescription() const;

  // Run when Escape is pressed in the window.
  std::function<void()> onEscape;

  MonitorDisplayWindow* window() const { return window_.get(); }
  PictureView* view() const { return view_.data(); }
  const std::shared_ptr<platform::gpu::Texture>& texture() const { return drawing_->texture(); }
  const QUuid& session() const { return session_; }
  // The pointer drawn over the picture; null where this computer's pointer plays it.
  const PointerOverlay* drawnPointer() const { return pointer_.get(); }

 private:
  Renderer(MonitorPresentation& presentation, std::shared_ptr<DirectCursorWarp> directCursor, QUuid session,
           std::shared_ptr<platform::gpu::Device> device, QScreen* screen);
  struct Frame {
    TileUpdate update;
    Completion completion;
  };
  void install();
  // Draws the waiting frames, oldest first, until none is left or the oldest waits for a
  // drawable; then an owed pass of the picture as it stands.
  void drawFrames();
  // The view's drawing callback: draws the oldest frame, or leaves it waiting for a drawable.
  void draw();
  Frame takeFrame();
  void failFrames(const std::string& message);
  // Whether whatever waits for a drawable has waited longer than acquisitionLimit; starts the
  // wait at the first call.
  bool waitedTooLong();
  // Asks drawFrames() to run on a later turn of the main thread.
  void retryLater();
  // Shows the picture as it stands, with the pointer drawn over it where the picture wears it:
  // after a frame drawn while the window was not exposed, and for every pointer change.
  void presentPicture();
  void fail(Completion& completion, const std::string& message);
  static void note(const std::string& line);
  void drawPointer(const CursorPosition& position);
  void hideCursor();
  void giveCursorBack();
  void disableWarp();
  bool viewIsKey() const;

  std::weak_ptr<MonitorPresentation> presentation_;
  std::shared_ptr<DirectCursorWarp> directCursor_;
  QUuid session_;
  std::shared_ptr<platform::gpu::Device> device_;
  std::unique_ptr<PictureDrawing> drawing_;
  std::unique_ptr<MonitorDisplayWindow> window_;
  QPointer<PictureView> view_;
  bool cursorHidden_ = false;
  CursorWarpState cursorWarp_;
  std::int64_t positionUpdates_ = 0;
  std::int64_t actualWarps_ = 0;
  std::int64_t renderedFrames_ = 0;
  std::int64_t shapeUpdates_ = 0;
  std::vector<QMetaObject::Connection> observers_;
  // Oldest first, at most pendingLimit; all but the oldest wait for it.
  std::deque<Frame> frames_;
  // Since when the oldest frame or an owed pass has found no drawable free.
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;
  bool retryQueued_ = false;
  std::unique_ptr<PointerOverlay> pointer_;
  bool presenting_ = false;   // a pass of the picture as it stands is on its way
  bool presentOwed_ = false;  // the picture or pointer changed while it was, or no drawable was free
};

}  // namespace olvani
