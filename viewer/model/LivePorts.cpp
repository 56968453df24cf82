// Vulkan's header before Qt's (through the renderer).
#include "viewer/render/Renderer.h"
// clang-format off
#include "viewer/model/LivePorts.h"
// clang-format on

#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/settings/Defaults.h"
#include "shared/channels/X11PointerWarp.h"
#include "shared/codec/gpu/GPUCheck.h"
#include "shared/codec/gpu/TextureCheck.h"
#include "shared/foundation/SetupMilestone.h"
#include "shared/foundation/Trace.h"
#include "shared/link/WiredLinks.h"
#include "viewer/engine/ViewerEngine.h"
#include "viewer/engine/ViewerPanel.h"
#include "viewer/model/DispatchMainScheduler.h"
#include "viewer/model/LocalActivityMonitor.h"
#include "viewer/model/SystemWakeWatch.h"
#include "viewer/monitor/DisplayEvents.h"
#include "viewer/monitor/DisplaySleepProbe.h"
#include "viewer/monitor/MonitorBrightness.h"
#include "viewer/monitor/MonitorPower.h"
#include "viewer/monitor/MonitorPresentation.h"
#include "viewer/monitor/MonitorScreenController.h"

namespace olvani {
namespace {

using platform::DispatchQueue;

// Passes the model's calls to one ViewerEngine. The callbacks are complete before the engine is
// created, so it has somewhere to report from its first event on.
class LiveEngine : public ModelEngine {
 public:
  explicit LiveEngine(ModelEngineCallbacks callbacks)
      : engine_(ViewerEngine::create(engineCallbacks(std::move(callbacks)))) {}
  // The engine's queue holds it until its work is done; without a stop its endpoints would
  // outlive the model.
  ~LiveEngine() override { engine_->stop(); }

  void configure(std::vector<WiredAddress> links, bool enabled) override {
    engine_->configure(std::move(links), enabled);
  }
  // The destructor stops again after a model that has already stopped, so ViewerEngine::stop has
  // to accept repeated calls.
  void stop(std::function<void()> completion) override { engine_->stop(std::move(completion)); }
  void disconnect(QUuid session, std::string reason) override { engine_->disconnect(session, std::move(reason)); }
  void reportBrightness(double level, QUuid session) override { engine_->reportBrightness(level, session); }

  ViewerEngine& engine() { return *engine_; }

 private:
  // Static because it runs while engine_ is still being initialized. The callbacks move across
  // unchanged except render, whose completion type differs between the two sides.
  static ViewerEngine::Callbacks engineCallbacks(ModelEngineCallbacks model) {
    ViewerEngine::Callbacks callbacks;
    callbacks.status = std::move(model.status);
    callbacks.listeningChanged = std::move(model.listeningChanged);
    callbacks.onStart = std::move(model.onStart);
    callbacks.onStop = std::move(model.onStop);
    callbacks.render = [render = std::move(model.render)](const SessionID& session, TileUpdate update,
                                                          RenderCompletion completion) {
      // The engine's completion is wrapped so that a frame the model drops still answers:
      // destroying an unrun FrameCompletion calls this lambda with an error.
      render(session, std::move(update),
             FrameCompletion([completion](FrameCompletion::Result result) { completion(std::move(result)); }));
    };
    callbacks.cursor = std::move(model.cursor);
    callbacks.cursorShape = std::move(model.cursorShape);
    callbacks.brightness = std::move(model.brightness);
    return callbacks;
  }

  std::shared_ptr<ViewerEngine> engine_;
};

class LiveRenderer : public ModelRenderer {
 public:
  explicit LiveRenderer(std::shared_ptr<Renderer> renderer) : renderer_(std::move(renderer)) {}
  // The Renderer is shared and may outlive this adapter, so the handler is cleared to keep a later
  // Escape from reaching the model. The window is not closed here; the model calls close() before
  // it drops or replaces a session's renderer.
  ~LiveRenderer() override { renderer_->onEscape = nullptr; }

  void display(TileUpdate update, FrameCompletion completion) override {
    // The renderer's completion is copyable; the box keeps the frame's one call.
    auto box = std::make_shared<FrameCompletion>(std::move(completion));
    // If the callback is destroyed without being called, the last copy frees the box and the
    // FrameCompletion inside reports the frame failed. If it is called twice, the second call
    // finds the box empty and does nothing.
    renderer_->display(update, [box](std::optional<CorvelError> result) { (*box)(std::move(result)); });
  }
  void show(bool activate) override { renderer_->show(activate); }
  void close() override { renderer_->close(); }
  void setCursor(const CursorShape& shape) override { renderer_->setCursor(shape); }
  void moveCursor(const CursorPosition& position) override { renderer_->moveCursor(position); }
  std::string diagnosticDescription() const override { return renderer_->diagnosticDescription(); }
  void setOnEscape(std::function<void()> onEscape) override { renderer_->onEscape = std::move(onEscape); }

 private:
  std::shared_ptr<Renderer> renderer_;
};

// The presentation member is public because the waiting screen and the session renderers made in
// livePorts work on this same MonitorPresentation.
class LivePresentation : public ModelPresentation {
 public:
  LivePresentation() : presentation(MonitorPresentation::create()) {}
  void setFullscreen(bool fullscreen) override { presentation->setFullscreen(fullscreen); }
  void setOnReport(std::function<void(std::string)> onReport) override {
    // Adapts a reference argument to the model's by-value handler. The wrapper counts as set
    // whatever it holds, so onReport must be callable.
    presentation->onReport = [onReport = std::move(onReport)](const std::string& text) { onReport(text); };
  }

  std::shared_ptr<MonitorPresentation> presentation;
};

class LiveBrightness : public ModelBrightness {
 public:
  // Empty when no level can be given; the model then reports no starting brightness for a new
  // session.
  std::optional<double> level() override { return brightness->level(); }
  // False makes the model try the same target again after 0.05 s. Without a newer level it gives
  // up at the sixth failure: five raise its retry count from 0 to 5, the next drops the target.
  bool setLevel(double level) override { return brightness->setLevel(level); }

  std::shared_ptr<MonitorBrightness> brightness = std::make_shared<MonitorBrightness>();
};

class LivePower : public ModelPower {
 public:
  // Takes a share of the object LiveBrightness uses, so power and brightness control act on one
  // MonitorBrightness, whichever adapter is destroyed first.
  explicit LivePower(std::shared_ptr<MonitorBrightness> brightness)
      : power_(MonitorPower::create(std::move(brightness))) {}
  bool keepAwake() const override { return power_->keepAwake(); }
  void setKeepAwake(bool keepAwake) override { power_->setKeepAwake(keepAwake); }
  void setReport(std::function<void(std::string)> report) override {
    power_->report = [report = std::move(report)](const std::string& text) { report(text); };
  }
  void start() override { power_->start(); }
  void stop() override { power_->stop(); }
  // The model calls this on each monitor update. Its standby timer passes wake as false, so a
  // countdown tick asks for no wake; a session start or a first picture passes true.
  void setDisplayAwake(bool awake, bool wake) override { power_->setDisplayAwake(awake, wake); }

 private:
  std::shared_ptr<MonitorPower> power_;
};

class LiveWaitingScreen : public ModelWaitingScreen {
 public:
  explicit LiveWaitingScreen(std::shared_ptr<MonitorPresentation> presentation)
      : screen_(MonitorScreenController::create(std::move(presentation))) {}
  ~LiveWaitingScreen() override { screen_->onEscape = nullptr; }

  // Read back from the controller's own state, with no copy here. The model compares phase,
  // seconds and cable with these getters and sets only what changed.
  StandbyPhase phase() const override { return screen_->state().phase.get(); }
  void setPhase(StandbyPhase phase) override { screen_->state().phase.set(phase); }
  std::optional<int> seconds() const override { return screen_->state().seconds.get(); }
  void setSeconds(std::optional<int> seconds) override { screen_->state().seconds.set(seconds); }
  void setProblem(std::optional<std::string> problem) override { screen_->state().problem.set(std::move(problem)); }
  bool cable() const override { return screen_->state().cable.get(); }
  void setCable(bool cable) override { screen_->state().cable.set(cable); }
  void show(bool activate) override { screen_->show(activate); }
  void hide() override { screen_->hide(); }
  void close() override { screen_->close(); }
  void revealPointer() override {
    // There may be no window, and then there is no pointer to reveal.
    if (auto* window = screen_->window()) window->stopHidingPointer();
  }
  void setOnEscape(std::function<void()> onEscape) override { screen_->onEscape = std::move(onEscape); }

 private:
  std::shared_ptr<MonitorScreenController> screen_;
};

class LiveLinks : public ModelLinks {
 public:
  explicit LiveLinks(std::shared_ptr<WiredLinks> links) : links_(std::move(links)) {}
  Subscription subscribeChoices(std::function<void(const std::vector<WiredAddress>&)> subscriber) override {
    return links_->subscribeChoices(std::move(subscriber));
  }
  Subscription subscribeDiagnostic(std::function<void(const std::string&)> subscriber) override {
    return links_->subscribeDiagnostic(std::move(subscriber));
  }
  void refresh() override { links_->refresh(); }

 private:
  std::shared_ptr<WiredLinks> links_;
};

// With the fallback to awake, a first picture on a dark screen is still held briefly: the first
// check marks the screen as on, and a check at least 0.3 s later draws the frames instead of
// waiting up to 6 s.
class LiveSleepProbe : public ModelSleepProbe {
 public:
  // An X server without DPMS cannot tell: its displays count as awake.
  bool mainDisplayAsleep() override { return probe_.mainDisplayAsleep().value_or(false); }

 private:
  DisplaySleepProbe probe_;
};

// The global queue the display check runs on: a serial queue of its own, gone with its job.
void runInBackground(std::function<void()> job) {
  // Two calls get two queues, so their jobs have no order between them.
  DispatchQueue::create("olvani.display-check")->async(std::move(job));
}

}  // namespace

// Mostly stores factories: the engine, links and windows come into being when the model calls
// them, in the order it needs.
ViewerModelPorts livePorts(LiveOptions options) {
  // Copied into the engine and link factories, so it outlives options. Both factories fill a local
  // variable by reference inside the job, which is why networkThread must not return before the
  // job has finished.
  auto network = options.networkThread ? options.networkThread : [](const std::function<void()>& job) { job(); };
  ViewerModelPorts ports;
  ports.main = dispatchMainScheduler();
  ports.background = runInBackground;
  // Positional, so the order must follow the fields of displayCheck. The model runs the steps one
  // after another in the background, and the first exception ends the check and marks the GPU as
  // failed.
  ports.displayCheck = {GPUCheck::runDecoder, GPUCheck::runLargeUpdates, TextureCheck::runDecoder};
  // The trace and the defaults are borrowed process-wide objects; the ports do not own them, and
  // the model keeps using both pointers.
  ports.trace = &Trace::shared();
  ports.defaults = &platform::Defaults::standard();
  ports.reachMilestone = [](const std::string& step) { SetupMilestone::reach(step); };
  ports.milestoneReached = [](const std::string& step) { return SetupMilestone::reached(step); };
  // A lambda, so the report is read each time support details are requested, not once at startup.
  ports.displayEventsReport = [] { return DisplayEvents::shared().report(); };
  ports.warpPointer = X11PointerWarp::function();
  ports.makeEngine = [network](ModelEngineCallbacks callbacks) {
    // The panel size the engine announces is measured here, on the GUI thread, once per run.
    static bool panelTracked = false;
    // exchange returns false on the first call, which starts tracking, and true afterwards. The
    // flag has no lock and relies on engines being made on the GUI thread.
    if (!std::exchange(panelTracked, true)) ViewerPanel::track();
    std::unique_ptr<LiveEngine> engine;
    network([&] {
      engine = std::make_unique<LiveEngine>(std::move(callbacks));
      // Waits for an empty job on the engine's queue before leaving the network thread. A thread
      // the queue starts for it is thus made from here and inherits this namespace; left to a
      // later caller, it could start in another one.
      engine->engine().queue()->sync([] {});
    });
    return engine;
  };
  ports.makeLinks = [network] {
    std::shared_ptr<WiredLinks> links;
    network([&] { links = WiredLinks::create(); });
    // Shared, unlike most of the other adapters, because the model's wake handler holds a weak
    // pointer to it and calls refresh() only while it exists.
    return std::make_shared<LiveLinks>(std::move(links));
  };
  ports.makePresentation = [] { return std::make_unique<LivePresentation>(); };
  ports.makeBrightness = [] { return std::make_unique<LiveBrightness>(); };
  // The cast is unchecked: the argument must come from makeBrightness above. Anyone replacing that
  // factory must replace this one too; the same pairing binds makePresentation to
  // makeWaitingScreen and makeRenderer.
  ports.makePower = [](ModelBrightness& brightness) {
    return std::make_unique<LivePower>(static_cast<LiveBrightness&>(brightness).brightness);
  };
  ports.makeWaitingScreen = [](ModelPresentation& presentation) {
    return std::make_unique<LiveWaitingScreen>(static_cast<LivePresentation&>(presentation).presentation);
  };
  ports.makeSleepProbe = [] { return std::make_unique<LiveSleepProbe>(); };
  // The shared_ptr<void> remembers the real type's deleter, so releasing it runs
  // ~LocalActivityMonitor and removes the event filter.
  ports.watchLocalActivity = [](std::function<void()> handler) -> std::shared_ptr<void> {
    return std::make_shared<LocalActivityMonitor>(std::move(handler));
  };
  ports.watchSystemWake = [](std::function<void()> handler) -> std::shared_ptr<void> {
    return std::make_shared<SystemWakeWatch>(std::move(handler));
  };
  // Runs once per session with the same presentation and warp. An exception from Renderer::make
  // passes through to the model, which shows its text as the status and disconnects the session.
  ports.makeRenderer = [](QUuid session, ModelPresentation& presentation, std::shared_ptr<DirectCursorWarp> warp) {
    auto& monitor = *static_cast<LivePresentation&>(presentation).presentation;
    return std::make_unique<LiveRenderer>(Renderer::make(monitor, std::move(warp), session));
  };
  return ports;
}

}  // namespace olvani
