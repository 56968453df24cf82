// What the view model drives, seen through narrow ports: the engine, the renderer of a session,
// the monitor objects, the cable-link watcher, the main queue and its clock, the display check
// and the stores it writes. The application wires the real objects; tests wire fakes and a
// manual clock, so the whole model runs without a display.
#pragma once

#include <QUuid>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/channels/CursorPosition.h"
#include "shared/channels/CursorShape.h"
#include "shared/channels/DirectCursorWarp.h"
#include "shared/codec/TileUpdate.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/WiredAddress.h"
#include "shared/monitor/MonitorStandby.h"
#include "viewer/model/FrameCompletion.h"

namespace olvani {

using StandbyPhase = MonitorStandby::Phase;

class Trace;
namespace platform {
class Defaults;
}

// The main queue with the uptime clock it measures by.
class MainScheduler {
 public:
  using Job = std::function<void()>;
  class Timer {
   public:
    virtual ~Timer() = default;
    // Nothing runs after it returns (it is called on the main queue).
    virtual void cancel() = 0;
  };

  virtual ~MainScheduler() = default;
  // Nanoseconds of monotonic uptime.
  virtual std::uint64_t uptimeNanoseconds() const = 0;
  // From any thread: runs job on the main queue after the jobs queued before it.
  virtual void async(Job job) = 0;
  // Runs job on the main queue once seconds have passed.
  virtual void after(double seconds, Job job) = 0;
  // Runs tick on the main queue first after `first` seconds, then every `interval` seconds.
  virtual std::unique_ptr<Timer> repeating(double first, double interval, double leeway, Job tick) = 0;
  // Stops the process, naming the operation, unless the caller runs on the main queue.
  virtual void requireMain(const char* operation) const = 0;
};

// What the engine tells the model; every session callback carries the session's identifier (a
// UUID, fresh for each accepted connection).
// All are called on the engine queue, except `cursor`, which runs on the pointer channel's
// receive queue.
struct ModelEngineCallbacks {
  std::function<void(std::string)> status;
  std::function<void(bool)> listeningChanged;
  std::function<void(QUuid)> onStart;
  std::function<void(QUuid)> onStop;
  std::function<void(QUuid, TileUpdate, FrameCompletion)> render;
  std::function<void(QUuid, CursorPosition)> cursor;
  std::function<void(QUuid, Bytes)> cursorShape;
  std::function<void(QUuid, double)> brightness;
};

// The network engine; every call returns at once and does its work on the engine queue.
class ModelEngine {
 public:
  virtual ~ModelEngine() = default;
  virtual void configure(std::vector<WiredAddress> links, bool enabled) = 0;
  // The completion, when given, runs on the main queue once everything has stopped.
  virtual void stop(std::function<void()> completion) = 0;
  virtual void disconnect(QUuid session, std::string reason) = 0;
  virtual void reportBrightness(double level, QUuid session) = 0;
};

// The renderer of one session and its full-screen picture window (main thread).
class ModelRenderer {
 public:
  virtual ~ModelRenderer() = default;
  // Draws at once; the completion runs when the drawing has completed or failed.
  virtual void display(TileUpdate update, FrameCompletion completion) = 0;
  virtual void show(bool activate) = 0;
  virtual void close() = 0;
  virtual void setCursor(const CursorShape& shape) = 0;
  virtual void moveCursor(const CursorPosition& position) = 0;
  virtual std::string diagnosticDescription() const = 0;
  virtual void setOnEscape(std::function<void()> onEscape) = 0;
};

// Window levels and the cover of the desktop's panels.
class ModelPresentation {
 public:
  virtual ~ModelPresentation() = default;
  virtual void setFullscreen(bool fullscreen) = 0;
  virtual void setOnReport(std::function<void(std::string)> onReport) = 0;
};

// The backlight, 0...1.
class ModelBrightness {
 public:
  virtual ~ModelBrightness() = default;
  virtual std::optional<double> level() = 0;
  virtual bool setLevel(double level) = 0;
};

// Keeping the computer and its display awake, darkening and waking the screen.
class ModelPower {
 public:
  virtual ~ModelPower() = default;
  virtual bool keepAwake() const = 0;
  virtual void setKeepAwake(bool keepAwake) = 0;
  virtual void setReport(std::function<void(std::string)> report) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void setDisplayAwake(bool awake, bool wake) = 0;
};

// The waiting screen and the state it draws.
class ModelWaitingScreen {
 public:
  virtual ~ModelWaitingScreen() = default;
  virtual StandbyPhase phase() const = 0;
  virtual void setPhase(StandbyPhase phase) = 0;
  virtual std::optional<int> seconds() const = 0;
  virtual void setSeconds(std::optional<int> seconds) = 0;
  virtual void setProblem(std::optional<std::string> problem) = 0;
  virtual bool cable() const = 0;
  virtual void setCable(bool cable) = 0;
  virtual void show(bool activate) = 0;
  virtual void hide() = 0;
  virtual void close() = 0;
  // Stops hiding the pointer until the mouse moves, so it shows over the controls at once.
  virtual void revealPointer() = 0;
  virtual void setOnEscape(std::function<void()> onEscape) = 0;
};

// The cable-link watcher. Both subscriptions deliver the current value at once, then every
// change, on the main queue, for as long as the returned token is kept.
class ModelLinks {
 public:
  using Subscription = std::shared_ptr<void>;
  virtual ~ModelLinks() = default;
  virtual Subscription subscribeChoices(std::function<void(const std::vector<WiredAddress>&)> subscriber) = 0;
  virtual Subscription subscribeDiagnostic(std::function<void(const std::string&)> subscriber) = 0;
  // From any thread: scan again soon.
  virtual void refresh() = 0;
};

// Whether the main display is asleep (powered down) right now.
class ModelSleepProbe {
 public:
  virtual ~ModelSleepProbe() = default;
  virtual bool mainDisplayAsleep() = 0;
};

// The three GPU self-tests of the display check; each returns its success text or throws.
struct DisplayCheckSteps {
  std::function<std::string()> blockDecoder;
  std::function<std::string()> largeUpdates;
  std::function<std::string()> textures;
};

// Everything the model is built from. The factories are called in the model's construction
// order, once each (the renderer factory once per session).
struct ViewerModelPorts {
  std::shared_ptr<MainScheduler> main;
  // Runs a job on a background thread.
  std::function<void(std::function<void()>)> background;
  DisplayCheckSteps displayCheck;
  Trace* trace = nullptr;
  platform::Defaults* defaults = nullptr;
  std::function<void(const std::string&)> reachMilestone;
  std::function<bool(const std::string&)> milestoneReached;
  std::function<std::string()> displayEventsReport;
  // The direct pointer warp's way of moving the pointer; called on the pointer channel's queue.
  DirectCursorWarp::WarpFunction warpPointer;

  std::function<std::unique_ptr<ModelEngine>(ModelEngineCallbacks)> makeEngine;
  std::function<std::shared_ptr<ModelLinks>()> makeLinks;
  std::function<std::unique_ptr<ModelPresentation>()> makePresentation;
  std::function<std::unique_ptr<ModelBrightness>()> makeBrightness;
  std::function<std::unique_ptr<ModelPower>(ModelBrightness&)> makePower;
  std::function<std::unique_ptr<ModelWaitingScreen>(ModelPresentation&)> makeWaitingScreen;
  std::function<std::unique_ptr<ModelSleepProbe>()> makeSleepProbe;
  // Calls the handler for every click and key press in the application's windows (the events
  // themselves go on unchanged) for as long as the returned token is kept; null when the
  // platform cannot watch.
  std::function<std::shared_ptr<void>(std::function<void()>)> watchLocalActivity;
  // Calls the handler on the main queue whenever the computer has woken from sleep, for as
  // long as the returned token is kept; null when the platform cannot tell.
  std::function<std::shared_ptr<void>(std::function<void()>)> watchSystemWake;
  // Makes the renderer of a session; throws CorvelError (or another exception) when it cannot.
  std::function<std::unique_ptr<ModelRenderer>(QUuid, ModelPresentation&, std::shared_ptr<DirectCursorWarp>)>
      makeRenderer;
};

}  // namespace olvani
