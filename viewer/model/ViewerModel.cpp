#include "viewer/model/ViewerModel.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>
#include <utility>

#include "platform/settings/Defaults.h"
#include "shared/foundation/LatestValueMailbox.h"
#include "shared/foundation/ProductIdentity.h"
#include "shared/foundation/TextLookup.h"
#include "shared/foundation/Trace.h"
#include "viewer/model/ViewerModelPorts.h"

namespace olvani {

namespace {

constexpr const char* sessionEnded = "Viewer session has ended.";
constexpr const char* showedPictureKey = "viewerShowedPicture";

std::string phaseLabel(StandbyPhase phase) {
  return std::string(MonitorStandby::trailLabel(phase));
}

MonitorStandby::Session standbySession(const QUuid& session) {
  MonitorStandby::Session bytes{};
  QByteArray raw = session.toRfc4122();
  std::copy_n(raw.constData(), std::min<qsizetype>(raw.size(), bytes.size()), bytes.begin());
  return bytes;
}

// "no link", or "link on " and the distinct interface names in ascending order.
std::string describeLinks(const std::vector<WiredAddress>& links) {
  if (links.empty()) return "no link";
  std::set<std::string> names;
  for (const auto& link : links) names.insert(link.interface);
  std::string text = "link on ";
  bool first = true;
  for (const auto& name : names) {
    if (!first) text += ", ";
    text += name;
    first = false;
  }
  return text;
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CorvelError& error) {
    return error.errorDescription();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error.";
  }
}

std::string productLine() {
  return ProductIdentity::name + " Viewer " + ProductIdentity::version();
}

}  // namespace

// The path of pointer positions from the pointer channel's queue: the warp moves the pointer
// there at once, the mailbox keeps the newest position for the main queue. Both guard
// themselves; the model never replaces them.
struct PointerPath {
  std::shared_ptr<DirectCursorWarp> warp;
  LatestValueMailbox<QUuid, CursorPosition> mailbox;
};

class ViewerModel::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(ViewerModelPorts ports) : ports_(std::move(ports)), main_(ports_.main), trace_(*ports_.trace) {}
  ~Impl();

  void init();
  void start();
  void stop(std::function<void()> completion);
  void refresh() { links_->refresh(); }
  std::string supportDetails() const;
  void showDisplay();
  void controlsVisible(bool visible);
  void setKeepAwake(bool keepAwake);

  void requireMain(const char* operation) const { main_->requireMain(operation); }

  ViewerModelPublished published_;
  std::function<void()> openControls_;
  std::function<void()> hideControls_;

 private:
  struct HeldFrame {
    QUuid session;
    TileUpdate update;
    FrameCompletion completion;
  };

  ModelEngineCallbacks engineCallbacks();
  void runDisplayCheck();
  void displayCheckPassed(const std::string& text);
  void displayCheckFailed(const std::string& description);
  void reconcile();
  void linksChanged(const std::vector<WiredAddress>& links);
  void screensSlept();
  void screensWoke();
  void localActivity();
  void escape();

  void sessionStarted(const QUuid& session);
  void sessionStopped(const QUuid& session);
  void gateFrame(const QUuid& session, TileUpdate update, FrameCompletion completion);
  void firstPicture(const QUuid& session);
  void drawWhenScreenIsOn(std::uint64_t hold);
  void dropHeldFrames();
  void updateMonitor(bool wake, bool present);
  void followDisplaySleep();
  void deliverCursor(const QUuid& session);
  void deliverCursorShape(const QUuid& session);
  void deliverBrightness();
  void brightnessReceived(const QUuid& session, double level);
  void applyBrightness();
  void setStatus(const std::string& text);
  bool isCurrent(const QUuid& session) const { return rendererSession_ && *rendererSession_ == session; }
  // The standby counts in seconds; the held frames' waits compare exact nanoseconds.
  double now() const { return static_cast<double>(nanosecondsNow()) / 1e9; }
  std::uint64_t nanosecondsNow() const { return main_->uptimeNanoseconds(); }

  ViewerModelPorts ports_;
  std::shared_ptr<MainScheduler> main_;
  Trace& trace_;

  // Declared in the order of construction; the renderer and the waiting screen use the
  // presentation, the power uses the brightness, so they go first.
  std::shared_ptr<PointerPath> pointer_;
  std::shared_ptr<LatestValueMailbox<QUuid, Bytes>> cursorShapeMailbox_;
  // The Host's newest brightness with its session; open for good, since a level may come before
  // the main queue has heard of its session's start (the session is checked when it is taken).
  std::shared_ptr<LatestValueMailbox<bool, std::pair<QUuid, double>>> brightnessMailbox_;
  std::unique_ptr<ModelEngine> engine_;
  MonitorStandby monitor_;
  std::shared_ptr<ModelLinks> links_;
  std::unique_ptr<ModelPresentation> presentation_;
  std::unique_ptr<ModelBrightness> brightness_;
  std::unique_ptr<ModelPower> power_;
  std::unique_ptr<ModelWaitingScreen> monitorScreen_;
  std::unique_ptr<ModelSleepProbe> sleepProbe_;
  std::shared_ptr<void> localActivityMonitor_;
  std::shared_ptr<void> systemWakeWatch_;
  ModelLinks::Subscription linkSubscription_;
  ModelLinks::Subscription diagnosticSubscription_;

  std::unique_ptr<MainScheduler::Timer> standbyTimer_;
  // Polls the main display's sleep state while the service runs: Linux sends no notice when the
  // displays sleep or wake, and both matter whether the screen is dark (the user woke it from
  // outside the Viewer) or shows a picture (the picture window comes forward again).
  std::unique_ptr<MainScheduler::Timer> displayWatch_;
  bool displayAsleep_ = false;

  std::optional<double> brightnessTarget_;
  bool brightnessPaced_ = false;
  int brightnessRetries_ = 0;
  std::optional<double> brightnessSettle_;

  std::unique_ptr<ModelRenderer> renderer_;
  std::optional<QUuid> rendererSession_;
  std::vector<HeldFrame> heldFrames_;
  std::optional<std::uint64_t> screenWaitStarted_;
  std::optional<std::uint64_t> screenOnAt_;
  // Tells the held-frame checks of one hold from those of a later one.
  std::uint64_t hold_ = 0;

  bool serviceRunning_ = false;
  bool configured_ = false;
  // What the shell last reported, kept across stop() (which resets the standby's copy).
  bool controlsShown_ = false;
};

// ---- Construction, display check and service ----

void ViewerModel::Impl::init() {
  auto weak = weak_from_this();
  // The engine's pointer callbacks reach the warp and the mailboxes directly, so these exist first.
  pointer_ = std::make_shared<PointerPath>();
  pointer_->warp = std::make_shared<DirectCursorWarp>(ports_.warpPointer);
  cursorShapeMailbox_ = std::make_shared<LatestValueMailbox<QUuid, Bytes>>();
  brightnessMailbox_ = std::make_shared<LatestValueMailbox<bool, std::pair<QUuid, double>>>();
  brightnessMailbox_->activate(true);
  engine_ = ports_.makeEngine(engineCallbacks());
  links_ = ports_.makeLinks();

  ports_.reachMilestone("viewer-opened");

  presentation_ = ports_.makePresentation();
  brightness_ = ports_.makeBrightness();
  power_ = ports_.makePower(*brightness_);
  published_.keepAwake.set(power_->keepAwake());
  monitorScreen_ = ports_.makeWaitingScreen(*presentation_);
  sleepProbe_ = ports_.makeSleepProbe();

  monitorScreen_->setOnEscape([weak] {
    if (auto self = weak.lock()) self->escape();
  });
  power_->setReport([weak](std::string text) {
    if (auto self = weak.lock()) self->published_.powerDiagnostic.set(std::move(text));
  });
  presentation_->setOnReport([weak](std::string text) {
    if (auto self = weak.lock()) self->published_.focusDiagnostic.set(std::move(text));
  });

  if (ports_.watchLocalActivity) {
    localActivityMonitor_ = ports_.watchLocalActivity([weak] {
      if (auto self = weak.lock()) self->localActivity();
    });
  }
  // After the computer slept, the cable's interface may have come back with other addresses.
  if (ports_.watchSystemWake) {
    systemWakeWatch_ = ports_.watchSystemWake([links = std::weak_ptr<ModelLinks>(links_)] {
      if (auto watcher = links.lock()) watcher->refresh();
    });
  }

  runDisplayCheck();

  linkSubscription_ = links_->subscribeChoices(
      [weak, trace = &trace_, reach = ports_.reachMilestone](const std::vector<WiredAddress>& links) {
        // The trail and the milestone are the computer's story, told also without a model.
        trace->note("cable", describeLinks(links));
        if (!links.empty()) reach("viewer-cable");
        if (auto self = weak.lock()) self->linksChanged(links);
      });
  diagnosticSubscription_ = links_->subscribeDiagnostic([weak](const std::string& text) {
    if (auto self = weak.lock()) self->published_.discoveryDiagnostic.set(text);
  });
}

ViewerModel::Impl::~Impl() {
  if (standbyTimer_) standbyTimer_->cancel();
  if (displayWatch_) displayWatch_->cancel();
}

ModelEngineCallbacks ViewerModel::Impl::engineCallbacks() {
  auto weak = weak_from_this();
  auto main = main_;
  ModelEngineCallbacks callbacks;
  callbacks.status = [weak, main](std::string text) {
    main->async([weak, text = std::move(text)] {
      auto self = weak.lock();
      if (!self || !self->serviceRunning_) return;  // the engine's words after a stop are not shown
      self->setStatus(text);
    });
  };
  callbacks.listeningChanged = [weak, main](bool listening) {
    main->async([weak, listening] {
      if (auto self = weak.lock()) self->published_.listening.set(listening);
    });
  };
  // The pointer image comes once, as soon as the session is ready, and may reach the engine's
  // queue before the main queue has made the session's renderer: the mailbox opens here, before
  // the hop, so that the image waits for the renderer instead of being refused.
  callbacks.onStart = [weak, main, shapes = std::weak_ptr(cursorShapeMailbox_)](QUuid session) {
    if (auto mailbox = shapes.lock()) mailbox->activate(session);
    main->async([weak, session] {
      if (auto self = weak.lock()) self->sessionStarted(session);
    });
  };
  callbacks.onStop = [weak, main](QUuid session) {
    main->async([weak, session] {
      if (auto self = weak.lock()) self->sessionStopped(session);
    });
  };
  callbacks.render = [weak, main](QUuid session, TileUpdate update, FrameCompletion completion) {
    // The main queue takes copyable jobs; the box keeps the completion's one call.
    auto box = std::make_shared<FrameCompletion>(std::move(completion));
    main->async([weak, session, update = std::move(update), box]() mutable {
      auto self = weak.lock();
      if (!self) {
        box->fail(CorvelError(sessionEnded));
        return;
      }
      self->gateFrame(session, std::move(update), std::move(*box));
    });
  };
  // Runs on the pointer channel's queue: the pointer moves here and now; the main queue hears
  // of it at most once per burst.
  callbacks.cursor = [weak, main, path = std::weak_ptr<PointerPath>(pointer_)](QUuid session, CursorPosition position) {
    auto pointer = path.lock();
    if (!pointer) return;
    pointer->warp->move(position, session);
    if (!pointer->mailbox.offerReportingReplacement(position, session).notify) return;
    main->async([weak, session] {
      if (auto self = weak.lock()) self->deliverCursor(session);
    });
  };
  callbacks.cursorShape = [weak, main, mailbox = std::weak_ptr(cursorShapeMailbox_)](QUuid session, Bytes payload) {
    auto shapes = mailbox.lock();
    if (!shapes) return;
    if (!shapes->offerReportingReplacement(std::move(payload), session).notify) return;
    main->async([weak, session] {
      if (auto self = weak.lock()) self->deliverCursorShape(session);
    });
  };
  // A Host may send levels without pause: the main queue holds one job for them at most.
  callbacks.brightness = [weak, main, mailbox = std::weak_ptr(brightnessMailbox_)](QUuid session, double level) {
    auto levels = mailbox.lock();
    if (!levels || !levels->offer({session, level}, true)) return;
    main->async([weak] {
      if (auto self = weak.lock()) self->deliverBrightness();
    });
  };
  return callbacks;
}

void ViewerModel::Impl::runDisplayCheck() {
  ports_.background(
      [weak = weak_from_this(), main = main_, steps = ports_.displayCheck, reach = ports_.reachMilestone] {
        std::string decoder, large, textures;
        try {
          decoder = steps.blockDecoder();
          large = steps.largeUpdates();
          textures = steps.textures();
        } catch (...) {
          main->async([weak, reach, description = describe(std::current_exception())] {
            auto self = weak.lock();
            if (self) self->published_.gpuFailed.set(true);
            reach("viewer-gpu-failed");
            if (self) self->displayCheckFailed(description);
          });
          return;
        }
        main->async([weak, text = textures + "\n" + decoder + "\n" + large] {
          if (auto self = weak.lock()) self->displayCheckPassed(text);
        });
      });
}

void ViewerModel::Impl::displayCheckPassed(const std::string& text) {
  published_.gpuCheck.set(productLine() + "\n" + text);
  published_.gpuReady.set(true);
  reconcile();
}

void ViewerModel::Impl::displayCheckFailed(const std::string& description) {
  published_.gpuCheck.set(productLine() + "\nDisplay check failed: " + description);
  published_.status.set(L("Display check failed. Open Help, expand Display check, then copy the result."));
  monitorScreen_->setProblem(L("Open Controls with Escape to check this display\u2019s GPU."));
}

void ViewerModel::Impl::reconcile() {
  if (serviceRunning_ && published_.gpuReady.get()) {
    // Also when nothing changed: the engine itself keeps what is a cable link and says when none is.
    configured_ = true;
    engine_->configure(published_.addresses.get(), true);
  } else if (configured_) {
    configured_ = false;
    engine_->stop({});
  }
}

void ViewerModel::Impl::linksChanged(const std::vector<WiredAddress>& links) {
  if (monitorScreen_->cable() != !links.empty()) monitorScreen_->setCable(!links.empty());
  published_.addresses.set(links);
  reconcile();
}

void ViewerModel::Impl::start() {
  if (serviceRunning_) return;
  serviceRunning_ = true;
  power_->start();
  bool showedPicture = ports_.defaults->boolValue(showedPictureKey).value_or(false);
  monitor_.firstSetup = !showedPicture && !ports_.milestoneReached("viewer-picture");
  double at = now();
  monitor_.start(at);
  // The standby forgot the controls window at the last stop; open controls must keep the
  // screen lit however long they stay open.
  monitor_.setControlsVisible(controlsShown_, at);
  updateMonitor(true, true);
  reconcile();
}

void ViewerModel::Impl::stop(std::function<void()> completion) {
  serviceRunning_ = false;
  configured_ = false;
  published_.hasPicture.set(false);
  published_.connecting.set(false);
  monitor_.stop();
  if (standbyTimer_) standbyTimer_->cancel();
  standbyTimer_.reset();
  if (displayWatch_) displayWatch_->cancel();
  displayWatch_.reset();
  dropHeldFrames();
  power_->stop();
  // The renderer and its session stay until the engine reports the session's end.
  if (renderer_) renderer_->close();
  monitorScreen_->close();
  presentation_->setFullscreen(false);
  engine_->stop(std::move(completion));
}

void ViewerModel::Impl::screensSlept() {
  trace_.note("the iMac's screen went to sleep (" + phaseLabel(monitor_.phase()) + ")");
}

void ViewerModel::Impl::screensWoke() {
  trace_.note("the iMac's screen woke (" + phaseLabel(monitor_.phase()) + ")");
  if (monitor_.displaySleeping()) {
    monitor_.screenWoke(now());
    updateMonitor(false, true);
  } else if (monitor_.hasPicture() && !monitor_.controlsVisible() && renderer_) {
    renderer_->show(true);
  }
}

void ViewerModel::Impl::localActivity() {
  if (!monitor_.displaySleeping()) return;
  monitor_.screenWoke(now());
  updateMonitor(true, true);
}

void ViewerModel::Impl::escape() {
  if (openControls_) openControls_();
}

void ViewerModel::Impl::setStatus(const std::string& text) {
  trace_.note("status", text);
  published_.status.set(text);
}

std::string ViewerModel::Impl::supportDetails() const {
  const auto& p = published_;
  std::string text = p.status.get() + "\n" + p.discoveryDiagnostic.get() + "\n" + p.powerDiagnostic.get() + "\n" +
                     p.focusDiagnostic.get();
  // Appended piece by piece: GCC 12 at -O3 misreads "\n" + std::string (an insert at the front) as an
  // overlapping copy (-Wrestrict, GCC bug 105329).
  text += '\n';
  text += L("Keep iMac awake");
  text += ": ";
  text += p.keepAwake.get() ? "true" : "false";
  text += '\n';
  text += p.gpuCheck.get() + "\n";
  text += (renderer_ ? renderer_->diagnosticDescription() : std::string("No active renderer.")) + "\n";
  text += ports_.displayEventsReport() + "\n";
  text += trace_.report();
  return text;
}

// ---- Sessions, pictures and the monitor ----

void ViewerModel::Impl::sessionStarted(const QUuid& session) {
  if (!serviceRunning_) {
    engine_->disconnect(session, "Viewer stopped.");
    return;
  }
  dropHeldFrames();
  if (renderer_) {
    renderer_->close();
    renderer_.reset();
    rendererSession_.reset();
  }
  std::unique_ptr<ModelRenderer> renderer;
  try {
    renderer = ports_.makeRenderer(session, *presentation_, pointer_->warp);
  } catch (...) {
    std::string description = describe(std::current_exception());
    trace_.note("could not prepare the picture window: " + description);
    published_.status.set(description);
    engine_->disconnect(session, description);
    return;
  }
  renderer->setOnEscape([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->escape();
  });
  renderer_ = std::move(renderer);
  rendererSession_ = session;
  pointer_->mailbox.activate(session);
  published_.hasPicture.set(false);
  published_.connecting.set(true);
  ports_.reachMilestone("viewer-found-mac");

  bool wasDark = monitor_.displaySleeping();
  monitor_.connected(standbySession(session), now());
  trace_.note(std::string("Mac connected: the iMac was ") + (wasDark ? "dark" : "lit") + " and " +
              (monitor_.displaySleeping() ? "stays dark until a picture comes" : "shows Connecting") +
              "; attempts without a picture before this: " + std::to_string(monitor_.failedAttempts()));
  updateMonitor(true, true);
  if (auto level = brightness_->level()) engine_->reportBrightness(*level, session);
}

void ViewerModel::Impl::sessionStopped(const QUuid& session) {
  if (!isCurrent(session)) return;
  dropHeldFrames();
  if (renderer_) renderer_->close();
  renderer_.reset();
  rendererSession_.reset();
  pointer_->mailbox.activate(std::nullopt);
  // A session that started meanwhile has opened the mailbox for itself already.
  cursorShapeMailbox_->deactivate(session);
  bool hadPicture = monitor_.hasPicture();
  published_.hasPicture.set(false);
  published_.connecting.set(false);
  monitor_.disconnected(standbySession(session), now());
  auto left = monitor_.secondsRemaining(now());
  trace_.note(std::string("Mac disconnected ") + (hadPicture ? "after showing a picture" : "without a picture") +
              "; sleep countdown: " + (left ? std::to_string(*left) + " s left" : std::string("not running")));
  updateMonitor(false, true);
}

void ViewerModel::Impl::gateFrame(const QUuid& session, TileUpdate update, FrameCompletion completion) {
  // A stopped service closed the renderer; the session's end is on its way from the engine.
  if (!serviceRunning_ || !isCurrent(session) || !renderer_) {
    completion.fail(CorvelError(sessionEnded));
    return;
  }
  if (!monitor_.hasPicture()) firstPicture(session);
  if (!screenWaitStarted_) {
    renderer_->display(std::move(update), std::move(completion));
    return;
  }
  bool first = heldFrames_.empty();
  heldFrames_.push_back({session, std::move(update), std::move(completion)});
  if (first) drawWhenScreenIsOn(hold_);
}

void ViewerModel::Impl::firstPicture(const QUuid& session) {
  bool wasDark = monitor_.displaySleeping();
  bool asleep = sleepProbe_->mainDisplayAsleep();
  trace_.note(std::string("first picture of this connection; the iMac was ") +
              (wasDark ? "dark, waking its screen first" : "lit") + "; screen reports " +
              (asleep ? "asleep" : "awake"));
  published_.hasPicture.set(true);
  published_.connecting.set(false);
  monitor_.receivedPicture(standbySession(session));
  ports_.defaults->setBool(showedPictureKey, true);
  ports_.reachMilestone("viewer-picture");
  // The engine said "waiting for the first frame" at the session's start; that frame is here.
  if (serviceRunning_) setStatus(L("Showing your Mac\u2019s screen."));
  updateMonitor(true, false);
  if (wasDark) {
    screenWaitStarted_ = nanosecondsNow();
    screenOnAt_.reset();
    ++hold_;
  } else {
    renderer_->show(!monitor_.controlsVisible());
    monitorScreen_->hide();
  }
}

void ViewerModel::Impl::drawWhenScreenIsOn(std::uint64_t hold) {
  if (!screenWaitStarted_ || hold != hold_) return;
  constexpr std::uint64_t settle = 300'000'000;     // awake this long before drawing
  constexpr std::uint64_t longest = 6'000'000'000;  // then draw anyway
  std::uint64_t started = *screenWaitStarted_;
  std::uint64_t at = nanosecondsNow();
  const char* result = nullptr;
  if (!screenOnAt_ && !sleepProbe_->mainDisplayAsleep()) screenOnAt_ = at;
  if (screenOnAt_ && at - *screenOnAt_ >= settle) {
    result = "on";
  } else if (at - started < longest) {
    main_->after(0.1, [weak = weak_from_this(), hold] {
      if (auto self = weak.lock()) self->drawWhenScreenIsOn(hold);
    });
    return;
  } else {
    result = "still not reported on";
  }

  char line[128];
  std::snprintf(line, sizeof line, "screen %s after %.1f s; drawing %zu held frame(s)", result,
                static_cast<double>(at - started) / 1e9, heldFrames_.size());
  trace_.note(line);
  screenWaitStarted_.reset();
  screenOnAt_.reset();
  std::vector<HeldFrame> frames = std::move(heldFrames_);
  heldFrames_.clear();
  bool anyCurrent = std::any_of(frames.begin(), frames.end(), [&](const HeldFrame& f) { return isCurrent(f.session); });
  if (renderer_ && anyCurrent) {
    renderer_->show(!monitor_.controlsVisible());
    monitorScreen_->hide();
  }
  for (auto& frame : frames) {
    // The renderer may be dropped by a frame's completion; ask again for each frame.
    if (renderer_ && isCurrent(frame.session)) {
      renderer_->display(std::move(frame.update), std::move(frame.completion));
    } else {
      frame.completion.fail(CorvelError(sessionEnded));
    }
  }
}

void ViewerModel::Impl::dropHeldFrames() {
  screenWaitStarted_.reset();
  screenOnAt_.reset();
  std::vector<HeldFrame> frames = std::move(heldFrames_);
  heldFrames_.clear();
  for (auto& frame : frames) frame.completion.fail(CorvelError(sessionEnded));
}

void ViewerModel::Impl::updateMonitor(bool wake, bool present) {
  presentation_->setFullscreen(serviceRunning_ && !monitor_.controlsVisible());
  StandbyPhase phase = monitor_.phase();
  std::optional<int> seconds = monitor_.secondsRemaining(now());
  trace_.note("iMac", phaseLabel(phase));
  if (monitorScreen_->phase() != phase) monitorScreen_->setPhase(phase);
  if (monitorScreen_->seconds() != seconds) monitorScreen_->setSeconds(seconds);
  if (present && serviceRunning_ && !monitor_.hasPicture()) {
    monitorScreen_->show(!monitor_.controlsVisible() && !monitor_.displaySleeping());
  }
  power_->setDisplayAwake(monitor_.keepDisplayAwake(), wake);

  if (!monitor_.deadline()) {
    if (standbyTimer_) standbyTimer_->cancel();
    standbyTimer_.reset();
  } else if (!standbyTimer_) {
    standbyTimer_ = main_->repeating(0.25, 0.25, 0.02, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->monitor_.tick(self->now());
      self->updateMonitor(false, false);
    });
  }
  followDisplaySleep();
}

void ViewerModel::Impl::followDisplaySleep() {
  if (!serviceRunning_) {
    if (displayWatch_) displayWatch_->cancel();
    displayWatch_.reset();
    return;
  }
  if (displayWatch_) return;
  displayAsleep_ = sleepProbe_->mainDisplayAsleep();
  displayWatch_ = main_->repeating(1.0, 1.0, 0.1, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    bool asleep = self->sleepProbe_->mainDisplayAsleep();
    if (asleep == self->displayAsleep_) return;
    self->displayAsleep_ = asleep;
    if (asleep) {
      self->screensSlept();
    } else {
      self->screensWoke();
    }
  });
}

void ViewerModel::Impl::deliverCursor(const QUuid& session) {
  if (!isCurrent(session)) return;
  auto position = pointer_->mailbox.take(true);
  if (position && renderer_) renderer_->moveCursor(*position);
}

void ViewerModel::Impl::deliverCursorShape(const QUuid& session) {
  if (!isCurrent(session)) return;
  auto payload = cursorShapeMailbox_->take(true);
  if (!payload) return;
  // A payload that does not read is dropped without a word.
  auto shape = CursorShape::fromData(*payload);
  if (shape && renderer_) renderer_->setCursor(*shape);
}

void ViewerModel::Impl::deliverBrightness() {
  auto latest = brightnessMailbox_->take(true);
  if (latest) brightnessReceived(latest->first, latest->second);
}

void ViewerModel::Impl::brightnessReceived(const QUuid& session, double level) {
  if (!isCurrent(session)) return;
  brightnessTarget_ = level;
  brightnessRetries_ = 0;
  if (!brightnessPaced_) applyBrightness();
}

void ViewerModel::Impl::applyBrightness() {
  auto weak = weak_from_this();
  if (brightnessTarget_ && rendererSession_) {
    brightnessPaced_ = true;
    double target = *brightnessTarget_;
    if (brightness_->setLevel(target)) {
      brightnessTarget_.reset();
      brightnessSettle_ = target;
    } else if (brightnessRetries_ < 5) {
      ++brightnessRetries_;
    } else {
      brightnessTarget_.reset();
      brightnessSettle_.reset();
    }
    main_->after(0.05, [weak] {
      if (auto self = weak.lock()) self->applyBrightness();
    });
    return;
  }
  brightnessTarget_.reset();
  brightnessPaced_ = false;
  if (!brightnessSettle_ || !rendererSession_) return;
  double level = *std::exchange(brightnessSettle_, std::nullopt);
  // Some panels settle on a level only when told twice.
  main_->after(0.3, [weak, level] {
    auto self = weak.lock();
    if (self && !self->brightnessPaced_ && self->rendererSession_) self->brightness_->setLevel(level);
  });
}

void ViewerModel::Impl::showDisplay() {
  if (hideControls_) hideControls_();
  monitor_.showDisplay(now());
  updateMonitor(true, true);
  if (monitor_.hasPicture() && renderer_) renderer_->show(true);
}

void ViewerModel::Impl::controlsVisible(bool visible) {
  controlsShown_ = visible;
  monitor_.setControlsVisible(visible, now());
  updateMonitor(visible, !visible);
  if (visible) {
    monitorScreen_->revealPointer();
  } else if (monitor_.hasPicture() && renderer_) {
    renderer_->show(true);
  }
}

void ViewerModel::Impl::setKeepAwake(bool keepAwake) {
  published_.keepAwake.set(keepAwake);
  power_->setKeepAwake(published_.keepAwake.get());
}

// ---- The public face ----

std::shared_ptr<ViewerModel> ViewerModel::create(ViewerModelPorts ports) {
  ports.main->requireMain("ViewerModel::create");
  auto impl = std::make_shared<Impl>(std::move(ports));
  impl->init();
  return std::make_shared<ViewerModel>(std::move(impl));
}

ViewerModel::ViewerModel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ViewerModel::~ViewerModel() = default;

ViewerModelPublished& ViewerModel::published() {
  return impl_->published_;
}

const ViewerModelPublished& ViewerModel::published() const {
  return impl_->published_;
}

void ViewerModel::start() {
  impl_->requireMain("ViewerModel::start");
  impl_->start();
}

void ViewerModel::stop(std::function<void()> completion) {
  impl_->requireMain("ViewerModel::stop");
  impl_->stop(std::move(completion));
}

void ViewerModel::refresh() {
  impl_->refresh();
}

std::string ViewerModel::supportDetails() const {
  impl_->requireMain("ViewerModel::supportDetails");
  return impl_->supportDetails();
}

void ViewerModel::showDisplay() {
  impl_->requireMain("ViewerModel::showDisplay");
  impl_->showDisplay();
}

void ViewerModel::controlsVisible(bool visible) {
  impl_->requireMain("ViewerModel::controlsVisible");
  impl_->controlsVisible(visible);
}

void ViewerModel::setKeepAwake(bool keepAwake) {
  impl_->requireMain("ViewerModel::setKeepAwake");
  impl_->setKeepAwake(keepAwake);
}

void ViewerModel::setOpenControls(std::function<void()> openControls) {
  impl_->requireMain("ViewerModel::setOpenControls");
  impl_->openControls_ = std::move(openControls);
}

void ViewerModel::setHideControls(std::function<void()> hideControls) {
  impl_->requireMain("ViewerModel::setHideControls");
  impl_->hideControls_ = std::move(hideControls);
}

}  // namespace olvani
