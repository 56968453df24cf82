// The view model's construction, display check, service start and stop, links and status.
#include <gtest/gtest.h>

#include "shared/foundation/ProductIdentity.h"
#include "tests/model/ModelTestSupport.h"

namespace olvani {
namespace {

using testing::link;
using testing::ModelHarness;

// Keeps the order and the duplicates of lines and drops everything not in wanted, so a test can
// compare the relative order of a few entries without fixing what is logged between them. An entry
// that was not logged is simply absent from the result, and the comparison with the expected list
// then fails.
std::vector<std::string> only(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) out.push_back(line);
  return out;
}

TEST(ViewerModelConstruction, MakesItsPartsInOrderAndReachesOnlyTheOpenedMilestone) {
  ModelHarness h;
  h.make();
  auto lines = h.log.take();
  // The list given to only just picks the lines to keep, and its order has no effect. The second
  // list holds the required order: the brightness exists before the power that is handed it, and
  // the presentation before the waiting screen.
  EXPECT_EQ(
      only(lines, {"engine made", "links made", "milestone viewer-opened", "presentation made",
                   "power made with the brightness", "brightness made", "waiting screen made with the presentation"}),
      (std::vector<std::string>{"engine made", "links made", "milestone viewer-opened", "presentation made",
                                "brightness made", "power made with the brightness",
                                "waiting screen made with the presentation"}));
  EXPECT_EQ(h.milestones, std::vector<std::string>{"viewer-opened"});
  // No link yet: the trail says so first, and nothing is configured or listening.
  EXPECT_TRUE(h.trailHas("cable: no link"));
  EXPECT_FALSE(h.trailHas("engine.configure"));
  // Calls on the engine are logged with a dot after its name, so "engine made" passes here while a
  // configure, stop or disconnect would fail.
  for (const auto& line : lines) EXPECT_EQ(line.find("engine."), std::string::npos) << line;
  EXPECT_TRUE(h.model->published().addresses.get().empty());
  // The job is held until runBackground, which lets each test choose what happens before the check
  // gives its result.
  EXPECT_EQ(h.backgroundJobs.size(), 1u) << "the display check is queued in the background";
}

TEST(ViewerModelConstruction, PublishesTheInitialTexts) {
  ModelHarness h;
  // Must be set before make, because the model takes its first keep-awake value from the power
  // while it is built. False is the telling value here: the other tests start from true.
  h.powerKeepsAwake = false;
  h.make();
  const auto& p = h.model->published();
  EXPECT_EQ(p.discoveryDiagnostic.get(), "Checking cable interfaces\u2026");
  EXPECT_EQ(p.gpuCheck.get(), "Checking this display\u2026");
  EXPECT_EQ(p.status.get(), "Checking the GPU, then listening automatically\u2026");
  EXPECT_EQ(p.powerDiagnostic.get(),
            "The iMac stays awake while Olvani runs. Without a signal, the screen goes dark after one minute.");
  EXPECT_EQ(p.focusDiagnostic.get(), "Focus taken from the display: 0.");
  EXPECT_FALSE(p.keepAwake.get()) << "taken from the display power";
  EXPECT_FALSE(p.listening.get() || p.gpuReady.get() || p.gpuFailed.get() || p.hasPicture.get() || p.connecting.get());
}

// The test drains no queue between the reports and the reads, so each report has to be published
// within its own call and with its text unchanged.
TEST(ViewerModelConstruction, ReportsOfPowerPresentationAndLinksArePublished) {
  ModelHarness h;
  h.make();
  h.power->report("Could not wake the display (power error 5).");
  h.presentation->onReport("Focus taken from the display: 2 (1 under 0.5 s, held covered). Last: x.");
  h.links->publishDiagnostic("No cable link yet.");
  const auto& p = h.model->published();
  EXPECT_EQ(p.powerDiagnostic.get(), "Could not wake the display (power error 5).");
  EXPECT_EQ(p.focusDiagnostic.get(), "Focus taken from the display: 2 (1 under 0.5 s, held covered). Last: x.");
  EXPECT_EQ(p.discoveryDiagnostic.get(), "No cable link yet.");
}

struct CheckCase {
  const char* name;
  // Steps count from 1 in the order they run: decoder, large updates, textures. With 2, the
  // decoder passes, large updates fail and textures are not tried.
  int failingStep;  // 0: all pass
  std::vector<std::string> stepsRun;
  // The text after "Display check failed: ". Null means every step passes, and it also selects the
  // branch the test takes.
  const char* failure;
};

class ViewerModelDisplayCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ViewerModelDisplayCheck, StopsAtTheFirstFailingSelfTest) {
  const auto& c = GetParam();
  ModelHarness h;
  h.failingStep = c.failingStep;
  h.make();
  h.model->start();
  h.main->runDue();
  // Drops what construction and start logged, so that lines holds only what the check and its
  // result cause.
  h.log.take();
  h.runBackground();
  auto lines = h.log.take();
  EXPECT_EQ(only(lines, {"check decoder", "check large updates", "check textures"}), c.stepsRun);
  const auto& p = h.model->published();
  std::string product = ProductIdentity::name + " Viewer " + ProductIdentity::version();
  if (!c.failure) {
    EXPECT_TRUE(p.gpuReady.get());
    EXPECT_FALSE(p.gpuFailed.get());
    // The passed steps are listed as textures, decoder, large updates, which is not the order they
    // run in. A change to either order has to leave the other as it is.
    EXPECT_EQ(p.gpuCheck.get(), product + "\ntextures passed.\ndecoder passed.\nlarge updates passed.");
    // The part before the comma is the list of addresses. It is empty because no link was
    // published, yet a passed check still configures the engine, once.
    EXPECT_EQ(only(lines, {"engine.configure(, on)"}), std::vector<std::string>{"engine.configure(, on)"});
    EXPECT_EQ(std::count(h.milestones.begin(), h.milestones.end(), "viewer-gpu-failed"), 0);
  } else {
    EXPECT_FALSE(p.gpuReady.get());
    EXPECT_TRUE(p.gpuFailed.get());
    EXPECT_EQ(p.gpuCheck.get(), product + "\nDisplay check failed: " + c.failure);
    EXPECT_EQ(p.status.get(), "Display check failed. Open Help, expand Display check, then copy the result.");
    EXPECT_EQ(h.screen->problem,
              std::optional<std::string>("Open Controls with Escape to check this display\u2019s GPU."));
    EXPECT_EQ(std::count(h.milestones.begin(), h.milestones.end(), "viewer-gpu-failed"), 1);
    // rfind with position 0 only looks at the start of the line, so this is a test for a prefix;
    // npos means the line does not begin with it.
    for (const auto& line : lines) EXPECT_EQ(line.rfind("engine.configure", 0), std::string::npos) << line;
    // A cable arriving later still does not make the engine listen in this run.
    h.links->publish({link("en5", "169.254.10.1")});
    EXPECT_FALSE(h.log.contains("engine.configure(en5/7/169.254.10.1, on)"));
  }
}

// Each case's name becomes part of the test's name, so it must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, ViewerModelDisplayCheck,
    ::testing::Values(
        CheckCase{"AllPass", 0, {"check decoder", "check large updates", "check textures"}, nullptr},
        CheckCase{"DecoderFails", 1, {"check decoder"}, "decoder went wrong."},
        CheckCase{"LargeUpdatesFail", 2, {"check decoder", "check large updates"}, "large updates went wrong."},
        CheckCase{
            "TexturesFail", 3, {"check decoder", "check large updates", "check textures"}, "textures went wrong."}),
    [](const auto& info) { return std::string(info.param.name); });

// The model is destroyed after the check was queued and before it runs. The job therefore has to
// reach the failure milestone without the model, and must not touch it.
TEST(ViewerModelDisplayCheck, FailureIsReachedAsAMilestoneEvenWhenTheModelIsGone) {
  ModelHarness h;
  h.failingStep = 1;
  h.make();
  h.model.reset();
  h.runBackground();
  EXPECT_EQ(h.milestones, (std::vector<std::string>{"viewer-opened", "viewer-gpu-failed"}));
}

// The link is known before the model is made, so the missing check result is the only thing that
// holds back the configuration. When the check passes, it must use the link and the start request
// that came earlier.
TEST(ViewerModelService, StartBeforeTheCheckConfiguresOnceTheCheckPasses) {
  ModelHarness h;
  h.links->choices = {link("en5", "169.254.10.1")};
  h.make();
  h.model->start();
  h.main->runDue();
  EXPECT_FALSE(h.log.contains("engine.configure(en5/7/169.254.10.1, on)"));
  h.runBackground();
  EXPECT_TRUE(h.log.contains("engine.configure(en5/7/169.254.10.1, on)"));
}

// The check outlives the stop: its result is still published, but whether to configure is decided
// by the state at the time it ends, not at the time it was queued.
TEST(ViewerModelService, StopWhileTheCheckRunsLeavesTheEngineUnconfiguredWhenItPasses) {
  ModelHarness h;
  h.make();
  h.model->start();
  h.model->stop();
  h.main->runDue();
  // Start and stop may log engine lines of their own; only those that come after the check ends
  // count here.
  h.log.take();
  h.runBackground();
  EXPECT_TRUE(h.model->published().gpuReady.get());
  for (const auto& line : h.log.take()) EXPECT_EQ(line.rfind("engine.configure", 0), std::string::npos) << line;
}

// The trail names interfaces while the engine is given addresses. Three addresses on two
// interfaces read "en5, en6" in the trail, sorted and each named once, but reach the engine in
// full and in the order published.
TEST(ViewerModelService, LinkChangesAreTracedOncePerTextAndConfigureEveryTime) {
  ModelHarness h;
  h.makeStartedAndChecked();
  h.log.take();
  auto three =
      std::vector<WiredAddress>{link("en6", "169.254.20.1"), link("en5", "169.254.10.1"), link("en5", "fe80::a")};
  h.links->publish(three);
  EXPECT_TRUE(h.trailHas("cable: link on en5, en6"));
  EXPECT_EQ(h.model->published().addresses.get(), three);
  EXPECT_TRUE(h.screen->cable());
  EXPECT_EQ(std::count(h.milestones.begin(), h.milestones.end(), "viewer-cable"), 1);
  auto lines = h.log.take();
  EXPECT_EQ(
      only(lines, {"screen.cable(yes)", "engine.configure(en6/7/169.254.20.1 en5/7/169.254.10.1 en5/7/fe80::a, on)"}),
      (std::vector<std::string>{"screen.cable(yes)",
                                "engine.configure(en6/7/169.254.20.1 en5/7/169.254.10.1 en5/7/fe80::a, on)"}));

  // Same interfaces, other addresses: no trail line, the screen is left alone, configured again.
  std::string before = h.trail();
  // The order is swapped and one address is new, but the interfaces still read "en5, en6". The
  // trail text is therefore equal to the last one and is not written again, while the engine must
  // hear of the new address.
  h.links->publish({link("en5", "169.254.10.9"), link("en6", "169.254.20.1")});
  EXPECT_EQ(h.trail(), before);
  lines = h.log.take();
  EXPECT_EQ(only(lines, {"screen.cable(yes)"}).size(), 0u);
  EXPECT_EQ(only(lines, {"engine.configure(en5/7/169.254.10.9 en6/7/169.254.20.1, on)"}).size(), 1u);

  // Losing the last link does not stop the service: the engine is configured with an empty list
  // and stays on, ready for the next cable.
  h.links->publish({});
  EXPECT_TRUE(h.trailHas("cable: no link"));
  EXPECT_FALSE(h.screen->cable());
  EXPECT_TRUE(h.log.contains("engine.configure(, on)"));
}

// makeStartedAndChecked has already started the model and the log is not cleared, so the count
// covers both starts.
TEST(ViewerModelService, StartTwiceStartsThePowerOnce) {
  ModelHarness h;
  h.makeStartedAndChecked();
  h.model->start();
  h.main->runDue();
  EXPECT_EQ(h.log.count("power.start"), 1u);
}

// A missing default and a stored false are treated alike: both ask the milestone, and only a
// stored true skips the question. Either proof of an earlier picture is enough for the countdown.
TEST(ViewerModelService, FirstSetupAsksTheMilestoneOnlyWithoutTheDefault) {
  struct Case {
    const char* name;
    std::optional<bool> showedPicture;
    bool milestoneReached;
    bool asked;
    bool countdown;
  };
  const Case cases[] = {
      {"never showed a picture", std::nullopt, false, true, false},
      {"default false, milestone reached", false, true, true, true},
      {"default true", true, false, false, true},
  };
  for (const auto& c : cases) {
    // A new harness for each case, so that defaults, milestones and log lines do not carry over.
    ModelHarness h;
    if (c.showedPicture) h.defaults.setBool("viewerShowedPicture", *c.showedPicture);
    if (c.milestoneReached) h.reachedMilestones.insert("viewer-picture");
    h.make();
    h.model->start();
    h.main->runDue();
    EXPECT_EQ(h.log.contains("asked milestone viewer-picture"), c.asked) << c.name;
    // No value means that no countdown runs, so a first setup keeps its screen lit; 60 means a
    // full minute has begun.
    EXPECT_EQ(h.screen->seconds(), c.countdown ? std::optional<int>(60) : std::nullopt) << c.name;
  }
}

// The whole log is compared, so an added or reordered call fails too. The waiting screen is put up
// before the display is asked to wake.
TEST(ViewerModelService, StartWakesAndPresentsTheWaitingScreen) {
  ModelHarness h;
  h.defaults.setBool("viewerShowedPicture", true);
  h.make();
  h.log.take();
  h.model->start();
  h.main->runDue();
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"power.start", "presentation.fullscreen(on)",
                                                    "screen.show(activate)", "power.displayAwake(lit, wake)"}));
  EXPECT_EQ(h.screen->phase(), StandbyPhase::waiting);
  EXPECT_TRUE(h.trailHas("iMac: lit, waiting for a Mac"));
}

// The power stops first and the engine last, because the engine's stop carries the caller's
// completion. The renderer is closed at once but kept as an object until the engine reports the
// end of its session, so close and drop are two separate steps.
TEST(ViewerModelService, StopTearsDownInOrderAndCompletesOnTheEngine) {
  ModelHarness h;
  h.makeStartedAndChecked();
  h.engineStarts(1);
  h.log.take();
  bool completed = false;
  h.model->stop([&] { completed = true; });
  h.main->runDue();
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"power.stop", "renderer1.close", "screen.close",
                                                    "presentation.fullscreen(off)", "engine.stop(completion)"}));
  EXPECT_FALSE(h.model->published().connecting.get());
  // Without an argument this counts timers of every kind, the countdown as well as the display
  // watch.
  EXPECT_EQ(h.main->liveTimers(), 0u);
  // The engine of the harness only stores the completion. The test runs it by hand, which shows
  // that it was passed on to the engine and not replaced by something else.
  ASSERT_EQ(h.engine->stopCompletions.size(), 1u);
  h.engine->stopCompletions[0]();
  EXPECT_TRUE(completed);
  // The renderer stays until the engine reports the session's end.
  h.engineStops(1);
  EXPECT_TRUE(h.log.contains("renderer1 dropped"));
}

// The result of the check is kept across a stop. The restart can configure straight away with the
// known link, and the empty job list shows that no second check was queued.
TEST(ViewerModelService, RestartAfterStopConfiguresAgainWithoutASecondCheck) {
  ModelHarness h;
  h.links->choices = {link("en5", "169.254.10.1")};
  h.makeStartedAndChecked();
  h.model->stop();
  h.main->runDue();
  h.log.take();
  h.model->start();
  h.main->runDue();
  EXPECT_TRUE(h.log.contains("engine.configure(en5/7/169.254.10.1, on)"));
  EXPECT_TRUE(h.backgroundJobs.empty());
}

// After a stop the engine must get neither a configure nor another stop, so any line that begins
// with "engine." fails the test.
TEST(ViewerModelService, LinkChangeAfterStopStopsNothingTwice) {
  ModelHarness h;
  h.makeStartedAndChecked();
  h.model->stop();
  h.main->runDue();
  h.log.take();
  h.links->publish({link("en5", "169.254.10.1")});
  for (const auto& line : h.log.take()) EXPECT_EQ(line.rfind("engine.", 0), std::string::npos) << line;
}

// Texts from the engine before start and after stop are dropped, not kept for later. That is why
// the last text shown while running is still published at the end.
TEST(ViewerModelService, StatusIsShownAndTracedOnlyWhileRunning) {
  ModelHarness h;
  h.make();
  h.engineStatus("Early words.");
  EXPECT_NE(h.model->published().status.get(), "Early words.");
  h.runBackground();
  h.model->start();
  h.engineStatus("Cable connected. Open Olvani on your Mac; it connects by itself.");
  EXPECT_EQ(h.model->published().status.get(), "Cable connected. Open Olvani on your Mac; it connects by itself.");
  EXPECT_TRUE(h.trailHas("status: Cable connected."));
  h.model->stop();
  h.engineStatus("Disconnected. Click Connect to listen again.");
  EXPECT_EQ(h.model->published().status.get(), "Cable connected. Open Olvani on your Mac; it connects by itself.");
  EXPECT_FALSE(h.trailHas("Disconnected."));
}

// The model is made but not started. Unlike the status text, the listening flag is passed on in
// any state, and it arrives over the main queue, hence the runDue after each call.
TEST(ViewerModelService, ListeningFollowsTheEngineAlsoWhileStopped) {
  ModelHarness h;
  h.make();
  h.engine->callbacks.listeningChanged(true);
  h.main->runDue();
  EXPECT_TRUE(h.model->published().listening.get());
  h.engine->callbacks.listeningChanged(false);
  h.main->runDue();
  EXPECT_FALSE(h.model->published().listening.get());
}

// Both ways lead to the same scan, one each, which gives two refreshes in all.
TEST(ViewerModelService, RefreshAndSystemWakeAskTheLinkWatcherToScan) {
  ModelHarness h;
  h.make();
  h.model->refresh();
  ASSERT_TRUE(h.systemWake);
  h.systemWake();
  EXPECT_EQ(h.links->refreshes.load(), 2);
}

TEST(ViewerModelService, CallbacksOfAGoneModelDoNothing) {
  ModelHarness h;
  h.makeStartedAndChecked();
  // A copy taken while the model lives, since the engine's queues can still call in after the
  // model is gone. The callbacks must notice that by themselves.
  auto callbacks = h.engine->callbacks;
  h.model.reset();
  callbacks.status("Late.");
  callbacks.onStart(testing::session(1));
  callbacks.listeningChanged(true);
  callbacks.brightness(testing::session(1), 0.3);
  callbacks.cursor(testing::session(1), CursorPosition{0.5, 0.5, true});
  callbacks.cursorShape(testing::session(1), Bytes{4});
  // Runs queued work and also ten seconds of timers, so a hop or timer that outlived the model
  // would show itself here.
  h.main->advance(10);
  EXPECT_EQ(h.renderersMade, 0);
  EXPECT_EQ(h.main->liveTimers(), 0u);
}

TEST(ViewerModelSupport, DetailsHoldTheNinePiecesInOrder) {
  ModelHarness h;
  h.makeStartedAndChecked();
  h.trace.note("a trail line");
  std::string text = h.model->supportDetails();
  const auto& p = h.model->published();
  // Each piece is joined by one line break and the trail report comes last. The start is compared
  // exactly, so a new or moved piece has to be entered here as well.
  std::string expectedStart = p.status.get() + "\n" + p.discoveryDiagnostic.get() + "\n" + p.powerDiagnostic.get() +
                              "\n" + p.focusDiagnostic.get() + "\nKeep iMac awake: true\n" + p.gpuCheck.get() +
                              "\nNo active renderer.\nDisplay events: none yet.\n";
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
  EXPECT_EQ(text.substr(expectedStart.size()), h.trace.report());

  // With a session running, the renderer's own description takes the place of "No active
  // renderer." between the display check and the display events.
  h.engineStarts(1);
  text = h.model->supportDetails();
  EXPECT_NE(text.find(p.gpuCheck.get() + "\nRenderer drew 3 frames.\nDisplay events"), std::string::npos);
  h.model->setKeepAwake(false);
  EXPECT_NE(h.model->supportDetails().find("\nKeep iMac awake: false\n"), std::string::npos);
}

// The published value notifies only on a change, while each call reaches the power. Starting from
// true, the calls false, false, true give two notifications but three power lines. Subscribing
// does not report the current value, or seen would begin with true.
TEST(ViewerModelSupport, KeepAwakeIsWrittenThroughToThePower) {
  ModelHarness h;
  h.make();
  h.log.take();
  std::vector<bool> seen;
  auto subscription = h.model->published().keepAwake.subscribe([&](bool v) { seen.push_back(v); });
  h.model->setKeepAwake(false);
  h.model->setKeepAwake(false);
  h.model->setKeepAwake(true);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_EQ(h.log.take(),
            (std::vector<std::string>{"power.keepAwake(off)", "power.keepAwake(off)", "power.keepAwake(on)"}));
}

}  // namespace
}  // namespace olvani
