#include "viewer/render/Renderer.h"

// clang-format off
#include <QGuiApplication>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/channels/X11PointerWarp.h"
#include "shared/foundation/TextLookup.h"
#include "viewer/monitor/DisplayEvents.h"
#include "viewer/monitor/ViewerScreen.h"

namespace olvani {

namespace gpu = platform::gpu;

namespace {

constexpr const char* unavailable = "Viewer requires a working Metal GPU and a display.";

// A size as the platform's default text writes it: "(5120.0, 2880.0)".
std::string sizeText(double width, double height) {
  char text[64];
  std::snprintf(text, sizeof text, "(%.1f, %.1f)", width, height);
  return text;
}

}  // namespace

std::shared_ptr<Renderer> Renderer::make(MonitorPresentation& presentation,
                                         std::shared_ptr<DirectCursorWarp> directCursor, QUuid session,
                                         QScreen* screen) {
  auto device = gpu::Device::systemDefault();
  if (!screen) screen = ViewerScreen::current();
  if (!device || !screen || !directCursor) throw CorvelError(unavailable);
  std::shared_ptr<Renderer> renderer(
      new Renderer(presentation, std::move(directCursor), session, std::move(device), screen));
  renderer->install();
  return renderer;
}

Renderer::Renderer(MonitorPresentation& presentation, std::shared_ptr<DirectCursorWarp> directCursor, QUuid session,
                   std::shared_ptr<gpu::Device> device, QScreen* screen)
    : presentation_(presentation.weak_from_this()),
      directCursor_(std::move(directCursor)),
      session_(session),
      device_(std::move(device)) {
  disableWarp();
  drawing_ = std::make_unique<PictureDrawing>(device_);
  // The display window's own surface shows the picture.
  window_ = std::make_unique<MonitorDisplayWindow>(screen, "Olvani Display", QSurface::VulkanSurface);
  view_ = new PictureView(device_, window_.get());
  if (!X11PointerWarp::moves()) {
    // This computer's pointer cannot be moved to the other's: the picture wears the other's
    // pointer image itself, and this computer's pointer is not shown over it.
    pointer_ = std::make_unique<PointerOverlay>(device_);
    drawing_->setOverlay([overlay = pointer_.get()](gpu::RenderEncoder& encoder, const gpu::Texture& target) {
      overlay->encode(encoder, target);
    });
    view_->setRemoteCursor(QCursor(Qt::BlankCursor));
  }
  // The window exists from the start, shown or not, so that a frame for a hidden window is told
  // so.
  window_->create();
  presentation.registerWindow(window_.get());
}

// Every callback holds the renderer weakly: the view model may drop it at any time.
void Renderer::install() {
  std::weak_ptr<Renderer> weak = weak_from_this();
  drawing_->setNote(&Renderer::note);
  drawing_->setOnNewTexture([weak] {
    if (auto self = weak.lock()) self->disableWarp();
  });
  view_->setDraw([weak] {
    if (auto self = weak.lock()) self->draw();
  });
  window_->onEscape = [weak] {
    if (auto self = weak.lock(); self && self->onEscape) self->onEscape();
  };
  view_->setDrawableSizeChanged([weak](QSize size) {
    if (auto self = weak.lock()) {
      self->disableWarp();
      self->note("Drawable size → " + std::to_string(size.width()) + " × " + std::to_string(size.height()));
    }
  });
  MonitorDisplayWindow* window = window_.get();
  observers_.push_back(QObject::connect(window, &QWindow::activeChanged, window, [weak] {
    auto self = weak.lock();
    if (!self || self->viewIsKey()) return;
    self->disableWarp();
    self->cursorWarp_.reset();
    self->giveCursorBack();
  }));
  const auto disable = [weak] {
    if (auto self = weak.lock()) self->disableWarp();
  };
  observers_.push_back(QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, window,
                                        [disable](Qt::ApplicationState state) {
                                          if (state != Qt::ApplicationActive) disable();
                                        }));
  observers_.push_back(QObject::connect(window, &MonitorDisplayWindow::exposureChanged, window, disable));
  // Frames drawn before the window system showed the window are shown once it does.
  observers_.push_back(QObject::connect(window, &MonitorDisplayWindow::exposureChanged, window, [weak](bool exposed) {
    if (auto self = weak.lock(); self && exposed) self->presentPicture();
  }));
  observers_.push_back(QObject::connect(window, &QWindow::screenChanged, window, disable));
}

Renderer::~Renderer() {
  for (auto& connection : observers_) QObject::disconnect(connection);
  giveCursorBack();
  failFrames("Viewer window was closed.");
  if (view_) view_->setDraw({});
  // The display window takes the picture view (its child) with it.
  window_.reset();
}

void Renderer::note(const std::string& line) {
  DisplayEvents::shared().note(line);
}

void Renderer::fail(Completion& completion, const std::string& message) {
  completion(CorvelError(message));
}

void Renderer::display(const TileUpdate& update, Completion completion) {
  if (frames_.size() >= pendingLimit) {
    fail(completion, "Renderer already has a pending frame.");
    return;
  }
  frames_.push_back({update, std::move(completion)});
  // Frames behind a waiting one are drawn after it, in order.
  if (frames_.size() > 1) return;
  // A pass of the picture as it stands that waited for a drawable is drawn by this frame.
  waitingSince_.reset();
  drawFrames();
}

void Renderer::drawFrames() {
  while (!frames_.empty()) {
    if (!view_ || !view_->drawNow()) {
      Frame frame = takeFrame();
      fail(frame.completion, L("The iMac could not schedule a display update."));
      continue;
    }
    if (waitingSince_) {
      retryLater();
      return;
    }
  }
  if (presentOwed_ && !presenting_) presentPicture();
}

void Renderer::draw() {
  if (frames_.empty()) return;
  if (!window_->isVisible() || !view_) {
    Frame frame = takeFrame();
    fail(frame.completion, "Viewer window was closed.");
    return;
  }
  // A window shown but not yet exposed (a Wayland compositor has not configured it yet) must not
  // be given a picture: the frame only brings the picture up to date, and the exposure shows it.
  PictureDrawing::TargetSource source;
  if (view_->canPresent()) {
    // The drawable is taken before anything is recorded, so that a frame that must wait for one
    // leaves the picture as it is until its turn comes.
    PictureView::DrawableRequest request = view_->nextDrawable();
    if (!request.target && request.later && !waitedTooLong()) return;
    // Without a drawable the frame ends as the display being unavailable.
    source = [target = std::move(request.target)] { return target; };
  }
  Frame frame = takeFrame();
  if (drawing_->draw(frame.update, source, std::move(frame.completion))) {
    ++renderedFrames_;
    // The frame's pass drew the pointer where it is now.
    if (source) presentOwed_ = false;
  }
}

Renderer::Frame Renderer::takeFrame() {
  Frame frame = std::move(frames_.front());
  frames_.pop_front();
  waitingSince_.reset();
  return frame;
}

void Renderer::failFrames(const std::string& message) {
  while (!frames_.empty()) {
    Frame frame = takeFrame();
    fail(frame.completion, message);
  }
}

bool Renderer::waitedTooLong() {
  const auto now = std::chrono::steady_clock::now();
  if (!waitingSince_) waitingSince_ = now;
  return now - *waitingSince_ >= acquisitionLimit;
}

void Renderer::retryLater() {
  if (retryQueued_) return;
  retryQueued_ = true;
  platform::DispatchQueue::main()->asyncAfter(acquisitionRetry, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->retryQueued_ = false;
    self->drawFrames();
  });
}

// One pass at a time: changes that come while one is on its way are drawn by the next, once it
// is done, and a waiting frame's own pass draws them. Nothing is uploaded. Without a drawable
// free the pass is tried again on later turns, until acquisitionLimit has passed.
void Renderer::presentPicture() {
  if (presenting_ || !frames_.empty()) {
    presentOwed_ = true;
    return;
  }
  presentOwed_ = false;
  if (!view_ || !view_->canPresent()) return;
  PictureView* view = view_.data();
  bool later = false;
  std::weak_ptr<Renderer> weak = weak_from_this();
  presenting_ = drawing_->present(
      [view, &later] {
        PictureView::DrawableRequest request = view->nextDrawable();
        later = request.later;
        return request.target;
      },
      [weak] {
        platform::DispatchQueue::main()->async([weak] {
          auto self = weak.lock();
          if (!self) return;
          self->presenting_ = false;
          if (self->presentOwed_) self->presentPicture();
        });
      });
  if (presenting_ || !later) {
    waitingSince_.reset();
  } else if (!waitedTooLong()) {
    presentOwed_ = true;
    retryLater();
  } else {
    waitingSince_.reset();
  }
}

void Renderer::show(bool activate) {
  disableWarp();
  cursorWarp_.reset();
  if (auto presentation = presentation_.lock()) presentation->show(window_.get(), activate);
  if (activate) hideCursor();
}

void Renderer::close() {
  disableWarp();
  cursorWarp_.reset();
  if (QGuiApplication::applicationState() == Qt::ApplicationActive && viewIsKey() && view_) {
    view_->setRemoteCursor(QCursor(Qt::ArrowCursor));
  }
  // The chain goes before the window: hiding takes a Wayland window's surface with it.
  if (view_) view_->releaseSurface();
  if (auto presentation = presentation_.lock()) {
    presentation->hide(window_.get());
  } else {
    window_->orderOut();
  }
  // Qt's Wayland windows keep their Vulkan surface when hidden although the window system's
  // surface under it goes: one made anew at the next show gets a surface of its own, where the
  // old one would present into whatever object took its number.
  window_->destroy();
  window_->create();
  giveCursorBack();
  failFrames("Viewer window was closed.");
  drawing_->reset();
  if (pointer_) pointer_->setPosition(std::nullopt);
}

void Renderer::setCursor(const CursorShape& shape) {
  ++shapeUpdates_;
  note("Pointer shape " + std::to_string(static_cast<int>(shape.size().width())) + " × " +
       std::to_string(static_cast<int>(shape.size().height())) + ", hotspot " +
       std::to_string(static_cast<int>(shape.hotSpot().x())) + "," +
       std::to_string(static_cast<int>(shape.hotSpot().y())));
  const QCursor cursor = shape.cursor(window_->devicePixelRatio());
  if (pointer_) {
    pointer_->setImage(cursor.pixmap().toImage(), cursor.hotSpot());
    presentPicture();
    return;
  }
  // The window wears the image over its whole area: the pointer takes it whenever it is over
  // the picture, key or not.
  if (view_) view_->setRemoteCursor(cursor);
}

void Renderer::moveCursor(const CursorPosition& position) {
  if (pointer_) {
    drawPointer(position);
    return;
  }
  ++positionUpdates_;
  const auto& texture = drawing_->texture();
  if (QGuiApplication::applicationState() != Qt::ApplicationActive || !view_ || !viewIsKey() || !window_->isExposed() ||
      !window_->screen() || !texture) {
    disableWarp();
    return;
  }
  if (!position.visible) {
    hideCursor();
    return;
  }
  // The root window's device pixels, as the X server moves the pointer.
  const qreal ratio = window_->devicePixelRatio();
  const QPoint topLeft = window_->mapToGlobal(QPoint(0, 0));
  const DirectCursorWarp::Mapping mapping =
      pointerMapping(topLeft.x() * ratio, topLeft.y() * ratio, window_->width() * ratio, window_->height() * ratio,
                     texture->width(), texture->height());
  const DisplayPoint target = pointerTarget(mapping, position.x, position.y);
  if (!directCursor_->isEnabled(session_) && cursorWarp_.needsWarp(target)) {
    // Qt's own warp reports no failure; it moves the pointer on this screen.
    QCursor::setPos(window_->screen(), static_cast<int>(std::floor(target.x / ratio)),
                    static_cast<int>(std::floor(target.y / ratio)));
    ++actualWarps_;
  }
  giveCursorBack();
  directCursor_->enable(session_, mapping, target);
}

void Renderer::drawPointer(const CursorPosition& position) {
  ++positionUpdates_;
  const auto& texture = drawing_->texture();
  if (!view_ || !texture || !window_->isVisible()) return;
  if (!position.visible) {
    hideCursor();
    pointer_->setPosition(std::nullopt);
    presentPicture();
    return;
  }
  // The drawable's pixels, as the picture pass places the picture; the hot spot goes to the
  // pixel that holds the position's point, kept on the picture.
  const QSize drawable = view_->drawableSize();
  const DirectCursorWarp::Mapping mapping =
      pointerMapping(0, 0, drawable.width(), drawable.height(), texture->width(), texture->height());
  const DisplayPoint target = pointerTarget(mapping, position.x, position.y);
  if (!std::isfinite(target.x) || !std::isfinite(target.y)) return;
  const auto pixel = [](double at, double origin, double length) {
    const double first = std::ceil(origin - 0.5), last = std::floor(origin + length - 0.5);
    return static_cast<int>(std::clamp(std::floor(at), first, std::max(first, last)));
  };
  pointer_->setPosition(
      QPoint(pixel(target.x, mapping.originX, mapping.scaleX), pixel(target.y, mapping.originY, mapping.scaleY)));
  giveCursorBack();
  presentPicture();
}

void Renderer::hideCursor() {
  disableWarp();
  if (cursorHidden_) return;
  cursorWarp_.reset();
  note("Pointer hidden");
  QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
  cursorHidden_ = true;
}

void Renderer::giveCursorBack() {
  if (!cursorHidden_) return;
  note("Pointer shown");
  QGuiApplication::restoreOverrideCursor();
  cursorHidden_ = false;
}

void Renderer::disableWarp() {
  if (directCursor_) directCursor_->disable();
}

bool Renderer::viewIsKey() const {
  return window_->isActive();
}

std::string Renderer::diagnosticDescription() const {
  const auto& texture = drawing_->texture();
  const QSize drawable = view_ ? view_->drawableSize() : QSize();
  std::string text =
      "Renderer frames: " + std::to_string(renderedFrames_) + "; cursor packets: " + std::to_string(positionUpdates_) +
      "; native cursor warps: " + std::to_string(actualWarps_) + " / " + std::to_string(directCursor_->warps()) +
      " direct; shape changes: " + std::to_string(shapeUpdates_) + ".\n";
  text += "Texture: " + std::to_string(texture ? texture->width() : 0) + " × " +
          std::to_string(texture ? texture->height() : 0) +
          ". Drawable: " + sizeText(drawable.width(), drawable.height()) + ".\n";
  // The picture is presented first in first out at the display's refresh, on an opaque surface.
  text += "Display sync: true; opaque layer: true; window level: " + std::to_string(window_->level()) + ".";
  return text;
}

}  // namespace olvani
