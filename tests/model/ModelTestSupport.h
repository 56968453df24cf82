// Fakes of the view model's ports and a main queue on a manual clock, so the whole model runs
// in a test without a display, a GPU or a network.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings/Defaults.h"
#include "shared/foundation/Trace.h"
#include "viewer/model/ViewerModel.h"
#include "viewer/model/ViewerModelPorts.h"

namespace olvani::testing {

// The number becomes the first field of the id, so equal numbers give equal sessions. session(0)
// is the null QUuid; use 1 and up for real sessions.
inline QUuid session(int n) {
  return QUuid(static_cast<uint>(n), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// A valid pointer-image payload whose pointer is `points` wide and high.
inline Bytes cursorPayload(int points) {
  // Two pixels per point: a pointer of 16 points is drawn from a 32 by 32 pixel image. If
  // fromImage gives no shape, the payload comes back empty.
  QImage picture(points * 2, points * 2, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::black);
  auto shape = CursorShape::fromImage(picture, QSizeF(points, points), QPointF(0, 0));
  return shape ? shape->data() : Bytes{};
}

// What the fakes were asked to do, in order.
struct CallLog {
  // Guards lines, since fakes may log from other threads. It isn't recursive, so no method here
  // may call another while holding it.
  std::mutex lock;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard guard(lock);
    lines.push_back(std::move(line));
  }
  // Empties the log as it returns it, so the next take() or contains() sees only what was logged
  // since.
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    return std::exchange(lines, {});
  }
  bool contains(const std::string& line) {
    std::lock_guard guard(lock);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::size_t count(const std::string& line) {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

// The main queue on a clock that moves only when told. Jobs may be queued from any thread; they
// run on the test's thread, each at its time, in the order they were queued.
class ManualMainScheduler : public MainScheduler {
 public:
  // The thread that builds the scheduler becomes the main thread that requireMain() checks
  // against.
  ManualMainScheduler() : mainThread_(std::this_thread::get_id()) {}

  std::uint64_t uptimeNanoseconds() const override {
    std::lock_guard guard(lock_);
    return now_;
  }
  // Due at the current time, so the job waits for the next run of the queue and follows jobs
  // already due now. Only async() adds to asyncCount_; after() and timer ticks don't.
  void async(Job job) override {
    std::lock_guard guard(lock_);
    queue(now_, std::move(job));
    ++asyncCount_;
  }
  void after(double seconds, Job job) override {
    std::lock_guard guard(lock_);
    queue(now_ + nanoseconds(seconds), std::move(job));
  }
  // The tolerance is ignored, so ticks land exactly on time. The interval must be above zero: a
  // tick re-queued for the same instant would keep runUntil() from returning.
  std::unique_ptr<Timer> repeating(double first, double interval, double, Job tick) override {
    auto state = std::make_shared<TimerState>();
    state->interval = nanoseconds(interval);
    state->tick = std::move(tick);
    std::lock_guard guard(lock_);
    // live_ keeps a strong reference even after the timer is cancelled or its handle destroyed.
    // That lets timersMade() count past timers, and it means only the cancelled flag ends the
    // ticking.
    live_.push_back(state);
    scheduleTick(state, now_ + nanoseconds(first));
    return std::make_unique<ManualTimer>(state);
  }
  // Aborts the whole test process, since a failed expectation on another thread would not stop the
  // caller.
  void requireMain(const char* operation) const override {
    if (std::this_thread::get_id() != mainThread_) {
      std::fprintf(stderr, "%s called off the main queue\n", operation);
      std::abort();
    }
  }

  // Runs every job that is due now, also those that the jobs queue for now.
  void runDue() { runUntil(uptimeNanoseconds()); }
  // Moves the clock by seconds, running each job at its own time.
  void advance(double seconds) { runUntil(uptimeNanoseconds() + nanoseconds(seconds)); }
  // Takes a time on the test's own scale, not a step: advanceTo(2) runs to two seconds after the
  // start, wherever the clock is now. A time already past doesn't turn the clock back.
  void advanceTo(double secondsSinceStart) { runUntil(start + nanoseconds(secondsSinceStart)); }

  double secondsSinceStart() const { return static_cast<double>(uptimeNanoseconds() - start) / 1e9; }
  std::size_t asyncCount() const {
    std::lock_guard guard(lock_);
    return asyncCount_;
  }
  // Repeating timers made, all of them or those of one interval in seconds.
  std::size_t timersMade(std::optional<double> interval = std::nullopt) const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(live_.begin(), live_.end(), [&](const auto& t) { return hasInterval(*t, interval); }));
  }
  // Repeating timers not cancelled, all of them or those of one interval in seconds.
  std::size_t liveTimers(std::optional<double> interval = std::nullopt) const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count_if(
        live_.begin(), live_.end(), [&](const auto& t) { return !t->cancelled.load() && hasInterval(*t, interval); }));
  }

  // Where the clock begins, 1000 seconds in nanoseconds. Uptime is therefore never zero, and
  // secondsSinceStart() subtracts this to begin at 0.
  static constexpr std::uint64_t start = 1'000'000'000'000;

 private:
  struct TimerState {
    // Atomic because cancel() sets it without taking lock_.
    std::atomic<bool> cancelled{false};
    std::uint64_t interval = 0;
    Job tick;
  };
  class ManualTimer : public Timer {
   public:
    explicit ManualTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    // Dropping the handle cancels the timer, so whoever wants ticks must keep what repeating()
    // returned.
    ~ManualTimer() override { cancel(); }
    void cancel() override { state_->cancelled = true; }

   private:
    std::shared_ptr<TimerState> state_;
  };
  struct Pending {
    std::uint64_t due;
    // Breaks ties between jobs due at the same nanosecond, so they run in the order they were
    // queued.
    std::uint64_t order;
    Job job;
  };

  // Compares whole nanoseconds, rounded as repeating() rounded them: 0.25 matches a timer stored
  // as 250,000,000. Without an interval every timer matches.
  static bool hasInterval(const TimerState& timer, std::optional<double> interval) {
    return !interval || timer.interval == nanoseconds(*interval);
  }
  // Rounds rather than truncates, so a product that falls a hair below a whole nanosecond still
  // gives the intended time.
  static std::uint64_t nanoseconds(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1e9)); }

  // The caller must hold lock_. Taking it here would deadlock, since the callers already have it.
  void queue(std::uint64_t due, Job job) { pending_.push_back({due, ++order_, std::move(job)}); }

  // The caller must hold lock_. Each tick queues the next one, so a live timer has one pending job
  // at a time.
  void scheduleTick(const std::shared_ptr<TimerState>& state, std::uint64_t due) {
    queue(due, [this, weak = std::weak_ptr<TimerState>(state), due] {
      auto timer = weak.lock();
      // Cancelling removes nothing from pending_; the tick already queued finds the flag here and
      // ends the chain.
      if (!timer || timer->cancelled) return;
      {
        std::lock_guard guard(lock_);
        // Counts from the due time of this tick, not from the clock, so ticks don't drift. With
        // first and interval both 0.25, advance(1.0) from the timer's creation ticks at 0.25, 0.5,
        // 0.75 and 1.0. Queued before the tick runs, the next one is still stopped if the tick
        // cancels its timer.
        scheduleTick(timer, due + timer->interval);
      }
      // Runs with lock_ released, because the tick may queue jobs or make timers. The local shared
      // pointer keeps the state alive meanwhile.
      timer->tick();
    });
  }

  // Takes one job at a time and searches again after each, so a job queued by another job still
  // runs in this call if it is due by then. The limit is inclusive: a job due exactly at until
  // runs.
  void runUntil(std::uint64_t until) {
    for (;;) {
      Job job;
      {
        std::lock_guard guard(lock_);
        auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
          return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == pending_.end() || next->due > until) {
          // With nothing left to run, the clock jumps the rest of the way. The max keeps time from
          // going backwards when until is already past.
          now_ = std::max(now_, until);
          return;
        }
        // The clock moves to the job's own time first, so the job reads that time, and delays it
        // asks for count from there.
        now_ = std::max(now_, next->due);
        job = std::move(next->job);
        // The job leaves the queue before it runs, because it may add to pending_ and move its
        // elements.
        pending_.erase(next);
      }
      // Called without lock_, since jobs call back into the scheduler and the mutex isn't
      // recursive.
      job();
    }
  }

  std::thread::id mainThread_;
  mutable std::mutex lock_;
  std::uint64_t now_ = start;
  std::uint64_t order_ = 0;
  std::vector<Pending> pending_;
  std::vector<std::shared_ptr<TimerState>> live_;
  std::size_t asyncCount_ = 0;
};

// Joins the ids with single spaces. An empty list gives an empty text, so configuring no links
// logs "engine.configure(, on)" or "engine.configure(, off)".
inline std::string describe(const std::vector<WiredAddress>& links) {
  std::string text;
  for (const auto& link : links) text += (text.empty() ? "" : " ") + link.id();
  return text;
}

class FakeEngine : public ModelEngine {
 public:
  FakeEngine(CallLog& log, ModelEngineCallbacks callbacks) : log_(log), callbacks(std::move(callbacks)) {}
  void configure(std::vector<WiredAddress> links, bool enabled) override {
    log_.add("engine.configure(" + describe(links) + (enabled ? ", on)" : ", off)"));
  }
  // Holds the completion instead of calling it, so the engine stays in its stopping state until
  // the test calls the entry in stopCompletions. The log tells a stop with a completion from one
  // without.
  void stop(std::function<void()> completion) override {
    log_.add(completion ? "engine.stop(completion)" : "engine.stop()");
    if (completion) stopCompletions.push_back(std::move(completion));
  }
  void disconnect(QUuid, std::string reason) override { log_.add("engine.disconnect(" + reason + ")"); }
  void reportBrightness(double level, QUuid) override {
    char text[64];
    // Two decimals keep the log line stable: a level of 0.456 is logged as 0.46.
    std::snprintf(text, sizeof text, "engine.reportBrightness(%.2f)", level);
    log_.add(text);
  }

  CallLog& log_;
  ModelEngineCallbacks callbacks;
  std::vector<std::function<void()>> stopCompletions;
};

// A frame handed to a renderer, with its completion still to call.
struct DrawnFrame {
  std::uint64_t id;
  FrameCompletion completion;
};

// Keeps each displayed frame pending until the test completes it, which lets a test see what the
// model does while a frame is still being drawn. Names carry a number, so the log tells successive
// renderers apart.
class FakeRenderer : public ModelRenderer {
 public:
  FakeRenderer(CallLog& log, int number, std::shared_ptr<DirectCursorWarp> warp)
      : log_(log), name_("renderer" + std::to_string(number)), warp(std::move(warp)) {}
  // Logged before the members go, so frames still held here report their failure after the
  // "dropped" line.
  ~FakeRenderer() override { log_.add(name_ + " dropped"); }
  void display(TileUpdate update, FrameCompletion completion) override {
    log_.add(name_ + ".display(" + std::to_string(update.id()) + ")");
    frames.push_back({update.id(), std::move(completion)});
  }
  void show(bool activate) override { log_.add(name_ + (activate ? ".show(activate)" : ".show()")); }
  void close() override { log_.add(name_ + ".close"); }
  void setCursor(const CursorShape& shape) override {
    // Logs only the width in points, as a whole number; with cursorPayload(16) that is 16, not the
    // 32 pixels of its image.
    log_.add(name_ + ".setCursor(" + std::to_string(static_cast<int>(shape.size().width())) + ")");
  }
  void moveCursor(const CursorPosition& position) override {
    char text[80];
    std::snprintf(text, sizeof text, "%s.moveCursor(%.2f)", name_.c_str(), position.x);
    log_.add(text);
  }
  std::string diagnosticDescription() const override { return "Renderer drew 3 frames."; }
  void setOnEscape(std::function<void()> escape) override { onEscape = std::move(escape); }

  CallLog& log_;
  std::string name_;
  std::shared_ptr<DirectCursorWarp> warp;
  std::vector<DrawnFrame> frames;
  std::function<void()> onEscape;
};

class FakePresentation : public ModelPresentation {
 public:
  explicit FakePresentation(CallLog& log) : log_(log) {}
  void setFullscreen(bool fullscreen) override {
    log_.add(fullscreen ? "presentation.fullscreen(on)" : "presentation.fullscreen(off)");
    // The parameter hides the member of the same name, hence this->.
    this->fullscreen = fullscreen;
  }
  void setOnReport(std::function<void(std::string)> report) override { onReport = std::move(report); }

  CallLog& log_;
  bool fullscreen = false;
  std::function<void(std::string)> onReport;
};

class FakeBrightness : public ModelBrightness {
 public:
  explicit FakeBrightness(CallLog& log, const ManualMainScheduler& clock) : log_(log), clock_(clock) {}
  std::optional<double> level() override { return current; }
  // The attempt is recorded before the failure check, so writes also holds refused levels, while
  // current changes only on success.
  bool setLevel(double level) override {
    writes.push_back({clock_.secondsSinceStart(), level});
    if (failing) return false;
    current = level;
    return true;
  }

  struct Write {
    // Seconds since the scheduler's start, so a test can compare it with the times it gave to
    // advance().
    double at;
    double level;
  };
  CallLog& log_;
  const ManualMainScheduler& clock_;
  std::optional<double> current = 0.5;
  bool failing = false;
  std::vector<Write> writes;
};

class FakePower : public ModelPower {
 public:
  explicit FakePower(CallLog& log) : log_(log) {}
  bool keepAwake() const override { return keepAwake_; }
  void setKeepAwake(bool keepAwake) override {
    log_.add(keepAwake ? "power.keepAwake(on)" : "power.keepAwake(off)");
    keepAwake_ = keepAwake;
  }
  void setReport(std::function<void(std::string)> report) override { this->report = std::move(report); }
  void start() override { log_.add("power.start"); }
  void stop() override { log_.add("power.stop"); }
  // The log spells out both flags: awake with wake gives "power.displayAwake(lit, wake)", neither
  // gives "power.displayAwake(dark)".
  void setDisplayAwake(bool awake, bool wake) override {
    log_.add(std::string("power.displayAwake(") + (awake ? "lit" : "dark") + (wake ? ", wake)" : ")"));
  }

  CallLog& log_;
  bool keepAwake_ = true;
  std::function<void(std::string)> report;
};

// Phase, seconds and problem are kept as plain state and not logged; a test reads them directly.
// Calls that show, hide or close the screen, reveal the pointer or set the cable go to the log,
// where their order matters.
class FakeWaitingScreen : public ModelWaitingScreen {
 public:
  explicit FakeWaitingScreen(CallLog& log) : log_(log) {}
  StandbyPhase phase() const override { return phase_; }
  void setPhase(StandbyPhase phase) override { phase_ = phase; }
  std::optional<int> seconds() const override { return seconds_; }
  void setSeconds(std::optional<int> seconds) override {
    seconds_ = seconds;
    // Counts calls, not changes, so a rewrite of the same number shows up too.
    ++secondsWrites;
  }
  void setProblem(std::optional<std::string> problem) override { this->problem = std::move(problem); }
  bool cable() const override { return cable_; }
  void setCable(bool cable) override {
    log_.add(cable ? "screen.cable(yes)" : "screen.cable(no)");
    cable_ = cable;
  }
  void show(bool activate) override { log_.add(activate ? "screen.show(activate)" : "screen.show()"); }
  void hide() override { log_.add("screen.hide"); }
  void close() override { log_.add("screen.close"); }
  void revealPointer() override { log_.add("screen.revealPointer"); }
  void setOnEscape(std::function<void()> escape) override { onEscape = std::move(escape); }

  CallLog& log_;
  StandbyPhase phase_ = StandbyPhase::waiting;
  std::optional<int> seconds_ = 60;
  int secondsWrites = 0;
  std::optional<std::string> problem;
  bool cable_ = false;
  std::function<void()> onEscape;
};

// Holds its subscribers weakly: the returned Subscription is the only owner of the callback, and
// releasing it ends the deliveries without an unsubscribe call.
class FakeLinks : public ModelLinks {
 public:
  Subscription subscribeChoices(std::function<void(const std::vector<WiredAddress>&)> subscriber) override {
    auto shared = std::make_shared<std::function<void(const std::vector<WiredAddress>&)>>(std::move(subscriber));
    // Registered first, then called at once with the current list, so the subscriber runs before
    // it has received its Subscription.
    choiceSubscribers.push_back(shared);
    (*shared)(choices);
    return shared;
  }
  Subscription subscribeDiagnostic(std::function<void(const std::string&)> subscriber) override {
    auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(subscriber));
    diagnosticSubscribers.push_back(shared);
    (*shared)(diagnostic);
    return shared;
  }
  void refresh() override { ++refreshes; }

  // Publishes a new list as the watcher does on the main queue.
  void publish(std::vector<WiredAddress> list) {
    // Stored before delivery, so someone who subscribes later starts from this list.
    choices = std::move(list);
    for (auto& weak : choiceSubscribers)
      if (auto subscriber = weak.lock()) (*subscriber)(choices);
  }
  void publishDiagnostic(std::string text) {
    diagnostic = std::move(text);
    for (auto& weak : diagnosticSubscribers)
      if (auto subscriber = weak.lock()) (*subscriber)(diagnostic);
  }

  std::vector<WiredAddress> choices;
  std::string diagnostic = "Checking cable interfaces\u2026";
  std::vector<std::weak_ptr<std::function<void(const std::vector<WiredAddress>&)>>> choiceSubscribers;
  std::vector<std::weak_ptr<std::function<void(const std::string&)>>> diagnosticSubscribers;
  std::atomic<int> refreshes{0};
};

class FakeSleepProbe : public ModelSleepProbe {
 public:
  // Shares the flag with the harness, so a test can put the display to sleep after the model has
  // taken the probe. It is atomic so that the probe may be read from another thread.
  explicit FakeSleepProbe(std::shared_ptr<std::atomic<bool>> asleep) : asleep_(std::move(asleep)) {}
  bool mainDisplayAsleep() override { return *asleep_; }

 private:
  std::shared_ptr<std::atomic<bool>> asleep_;
};

// One model wired to fakes. The fakes are owned by the model; the harness keeps pointers.
class ModelHarness {
 public:
  // The intervals of the model's two repeating timers: the standby countdown and the watch of
  // the display's power state.
  static constexpr double countdown = 0.25;
  // Pass this or countdown to timersMade() and liveTimers() to count one kind of timer.
  static constexpr double displayWatch = 1.0;

  ModelHarness() : defaultsFile_(temporaryFile()), defaults(defaultsFile_) {}
  ~ModelHarness() {
    // The model goes while the log, the results and the defaults are still alive, since its fakes
    // write to them as they are destroyed. Only then is the settings file removed.
    model.reset();
    std::filesystem::remove(defaultsFile_);
  }

  // Builds the model; the display check waits in `backgroundJobs` until runBackground().
  void make() {
    // The ports capture this harness, so it must outlive the model and not move. The jobs that
    // creation queued on the main queue run before make() returns.
    model = ViewerModel::create(ports());
    main->runDue();
  }
  // The usual starting point for a test: the display check has finished before start() is called.
  // Tests of the other order use make() and call the steps themselves.
  void makeStartedAndChecked() {
    make();
    runBackground();
    model->start();
    main->runDue();
  }
  void runBackground() {
    // Takes the list out first, so a background job queued by one of these waits for the next
    // runBackground() and can't disturb the loop.
    auto jobs = std::exchange(backgroundJobs, {});
    for (auto& job : jobs) job();
    main->runDue();
  }

  ViewerModelPorts ports() {
    ViewerModelPorts p;
    p.main = main;
    p.background = [this](std::function<void()> job) { backgroundJobs.push_back(std::move(job)); };
    // The numbers are what failingStep is compared with: 1, 2 or 3 makes that step throw.
    p.displayCheck.blockDecoder = [this] { return step("decoder", 1); };
    p.displayCheck.largeUpdates = [this] { return step("large updates", 2); };
    p.displayCheck.textures = [this] { return step("textures", 3); };
    p.trace = &trace;
    p.defaults = &defaults;
    p.reachMilestone = [this](const std::string& step) {
      milestones.push_back(step);
      log.add("milestone " + step);
    };
    p.milestoneReached = [this](const std::string& step) {
      log.add("asked milestone " + step);
      return reachedMilestones.count(step) > 0;
    };
    p.displayEventsReport = [] { return std::string("Display events: none yet."); };
    p.warpPointer = [this](DisplayPoint point) {
      // The lock allows warps from threads other than the test's. Each one is recorded and
      // reported as successful.
      std::lock_guard guard(warpLock);
      warps.push_back({point.x, point.y});
      return true;
    };
    p.makeEngine = [this](ModelEngineCallbacks callbacks) {
      log.add("engine made");
      auto made = std::make_unique<FakeEngine>(log, std::move(callbacks));
      // The model owns the fake; this pointer is only for the test and is valid only while the
      // model keeps it. The other fakes made here follow the same pattern, except links, which the
      // harness shares.
      engine = made.get();
      return made;
    };
    p.makeLinks = [this] {
      log.add("links made");
      return links;
    };
    p.makePresentation = [this] {
      log.add("presentation made");
      auto made = std::make_unique<FakePresentation>(log);
      presentation = made.get();
      return made;
    };
    p.makeBrightness = [this] {
      log.add("brightness made");
      auto made = std::make_unique<FakeBrightness>(log, *main);
      brightness = made.get();
      return made;
    };
    p.makePower = [this](ModelBrightness& given) {
      // Compares addresses, so the log proves that the power port got the very brightness object
      // made earlier, not another one.
      log.add(&given == brightness ? "power made with the brightness" : "power made");
      auto made = std::make_unique<FakePower>(log);
      // Set directly, not through setKeepAwake(), so the starting value leaves no line in the log.
      made->keepAwake_ = powerKeepsAwake;
      power = made.get();
      return made;
    };
    p.makeWaitingScreen = [this](ModelPresentation& given) {
      log.add(&given == presentation ? "waiting screen made with the presentation" : "waiting screen made");
      auto made = std::make_unique<FakeWaitingScreen>(log);
      screen = made.get();
      return made;
    };
    p.makeSleepProbe = [this] { return std::make_unique<FakeSleepProbe>(displayAsleep); };
    p.watchLocalActivity = [this](std::function<void()> handler) {
      localActivity = std::move(handler);
      // The token only needs to be non-null. Releasing it doesn't clear localActivity, so the test
      // can still call the handler afterwards.
      return std::make_shared<int>(0);
    };
    p.watchSystemWake = [this](std::function<void()> handler) {
      systemWake = std::move(handler);
      return std::make_shared<int>(0);
    };
    p.makeRenderer = [this](QUuid, ModelPresentation&, std::shared_ptr<DirectCursorWarp> warp) {
      // Counted before the failure below, so a failed attempt uses up a number: if the first one
      // throws, the next renderer is "renderer2". The "made" line is logged for the failed attempt
      // as well.
      ++renderersMade;
      log.add("renderer" + std::to_string(renderersMade) + " made");
      if (rendererFailure) throw CorvelError(*rendererFailure);
      auto made = std::make_unique<FakeRenderer>(log, renderersMade, std::move(warp));
      renderer = made.get();
      return made;
    };
    return p;
  }

  // Engine callbacks as the engine calls them, from the test's thread.
  void engineStarts(int n) {
    // Calls the engine's callback directly and then runs the queue, so work the model posted has
    // been done on return. The model must have made its engine first.
    engine->callbacks.onStart(session(n));
    main->runDue();
  }
  void engineStops(int n) {
    engine->callbacks.onStop(session(n));
    main->runDue();
  }
  void engineStatus(const std::string& text) {
    engine->callbacks.status(text);
    main->runDue();
  }
  // Hands a frame to the model; the result lands in `results` under its id when it completes.
  void frame(int sessionNumber, std::uint64_t id) {
    TileUpdate update(id, 64, 32, true, {0}, nullptr);
    // An id has no entry until its frame completes. The list would show a second result for the
    // same id, so a test can check that there is exactly one.
    engine->callbacks.render(session(sessionNumber), update, FrameCompletion([this, id](FrameCompletion::Result r) {
                               results[id].push_back(r ? r->message() : "drawn");
                             }));
    main->runDue();
  }
  // Completes every frame the current fake renderer holds, in order.
  void completeDrawnFrames() {
    // Reaches only the latest renderer; frames held by an earlier one aren't touched. It doesn't
    // run the main queue, so a test that expects follow-up work calls runDue() next.
    for (auto& f : renderer->frames) f.completion.succeed();
    renderer->frames.clear();
  }
  std::string trail() const { return trace.report(); }
  bool trailHas(const std::string& text) const { return trail().find(text) != std::string::npos; }

  // The process id separates test programs running side by side, and the counter separates
  // harnesses within one. It only makes the name; no file is created.
  static std::filesystem::path temporaryFile() {
    static std::atomic<int> counter{0};
    return std::filesystem::temp_directory_path() /
           ("olvani-model-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".conf");
  }

  // Logs the step before it can fail, so the log shows how far the check got. With failingStep at
  // 2, the second step throws "large updates went wrong."; the default 0 lets all three pass.
  std::string step(const char* name, int number) {
    log.add(std::string("check ") + name);
    if (failingStep == number) throw CorvelError(std::string(name) + " went wrong.");
    return std::string(name) + " passed.";
  }

  std::shared_ptr<ManualMainScheduler> main = std::make_shared<ManualMainScheduler>();
  CallLog log;
  Trace trace;

 private:
  // Must stay declared before defaults, which is built from it; members are initialised in order
  // of declaration.
  std::filesystem::path defaultsFile_;

 public:
  platform::Defaults defaults;
  std::vector<std::function<void()>> backgroundJobs;
  int failingStep = 0;
  std::vector<std::string> milestones;
  std::set<std::string> reachedMilestones;
  std::mutex warpLock;
  std::vector<std::pair<double, double>> warps;
  std::shared_ptr<FakeLinks> links = std::make_shared<FakeLinks>();
  std::shared_ptr<std::atomic<bool>> displayAsleep = std::make_shared<std::atomic<bool>>(false);
  bool powerKeepsAwake = true;
  std::optional<std::string> rendererFailure;
  int renderersMade = 0;
  std::map<std::uint64_t, std::vector<std::string>> results;
  std::function<void()> localActivity;
  std::function<void()> systemWake;

  // These stay null until the model asks for the port, and they don't keep the fakes alive.
  FakeEngine* engine = nullptr;
  FakePresentation* presentation = nullptr;
  FakeBrightness* brightness = nullptr;
  FakePower* power = nullptr;
  FakeWaitingScreen* screen = nullptr;
  FakeRenderer* renderer = nullptr;
  // Declared last, so even without the explicit reset it would be destroyed before the members its
  // fakes refer to.
  std::shared_ptr<ViewerModel> model;
};

// The third argument is the same for every link, so two test links differ only in interface and
// address.
inline WiredAddress link(const char* interface, const char* address) {
  return WiredAddress(interface, address, 7u);
}

}  // namespace olvani::testing
