// The view model between sessions and the screen: renderers, frame gating, held frames, the
// standby countdown, brightness pacing, the pointer, Escape, the controls and showDisplay.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/model/ModelTestSupport.h"

namespace olvani {
namespace {

using testing::ModelHarness;
using testing::session;

// The message a frame's completion fails with when no session can draw it any more, whether the
// session, the service or the model has ended.
constexpr const char* ended = "Viewer session has ended.";

// A started, checked model that has shown a picture before (so the countdown runs).
void makeSeasoned(ModelHarness& h) {
  // Has to come before the start, which decides from it whether the countdown runs.
  h.defaults.setBool("viewerShowedPicture", true);
  h.makeStartedAndChecked();
  h.log.take();
}

TEST(ViewerModelSessions, StartMakesARendererOpensTheMailboxesAndTellsTheMacTheBrightness) {
  ModelHarness h;
  makeSeasoned(h);
  // Takes the countdown from 60 to 50, so that the 60 seconds expected below can only come from a
  // restart.
  h.main->advance(10);
  h.log.take();
  h.engineStarts(1);
  // The renderer exists before the milestone and the screen change, and the Mac is told the
  // brightness last. The 0.50 is the level the harness's backlight reports.
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"renderer1 made", "milestone viewer-found-mac",
                                                    "presentation.fullscreen(on)", "screen.show(activate)",
                                                    "power.displayAwake(lit, wake)", "engine.reportBrightness(0.50)"}));
  EXPECT_TRUE(h.model->published().connecting.get());
  EXPECT_FALSE(h.model->published().hasPicture.get());
  EXPECT_EQ(h.screen->phase(), StandbyPhase::connecting);
  EXPECT_EQ(h.screen->seconds(), 60) << "a new connection restarts the countdown";
  EXPECT_TRUE(
      h.trailHas("Mac connected: the iMac was lit and shows Connecting; attempts without a picture before "
                 "this: 0"));
  EXPECT_TRUE(h.trailHas("iMac: lit, connecting"));
  // Escape in the picture window opens the controls.
  int opened = 0;
  // Set only after the renderer was made, so its Escape has to look up the handler when the key is
  // pressed and not when the window is built.
  h.model->setOpenControls([&] { ++opened; });
  h.renderer->onEscape();
  EXPECT_EQ(opened, 1);
}

TEST(ViewerModelSessions, WithoutABacklightNoBrightnessIsReported) {
  ModelHarness h;
  makeSeasoned(h);
  // An empty level stands for a display without a backlight. It is taken away before the session
  // starts, because the level is read at that moment.
  h.brightness->current.reset();
  h.engineStarts(1);
  EXPECT_FALSE(h.log.contains("engine.reportBrightness(0.50)"));
}

TEST(ViewerModelSessions, StopOfTheCurrentSessionBringsBackTheWaitingScreen) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  // The countdown restarted with the session, so 39.5 of its 60 seconds remain and the trail gives
  // them as 40.
  h.main->advance(20.5);
  h.log.take();
  h.engineStops(1);
  // The renderer is closed and dropped before the waiting screen comes back. The display is kept
  // lit but not woken, since it did not go dark in between.
  EXPECT_EQ(h.log.take(),
            (std::vector<std::string>{"renderer1.close", "renderer1 dropped", "presentation.fullscreen(on)",
                                      "screen.show(activate)", "power.displayAwake(lit)"}));
  // Ended without a picture while the countdown ran: the countdown goes on.
  EXPECT_TRUE(h.trailHas("Mac disconnected without a picture; sleep countdown: 40 s left"));
  EXPECT_FALSE(h.model->published().connecting.get());
  EXPECT_EQ(h.screen->phase(), StandbyPhase::waiting);
}

// The line depends on what the countdown does at the end of the session. A picture had ended it,
// so a fresh minute begins and reads 60 s. With the service stopped there is none, and the line
// says so.
TEST(ViewerModelSessions, DisconnectLineAfterAPictureAndWithTheServiceStopped) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  h.frame(1, 1);
  h.engineStops(1);
  EXPECT_TRUE(h.trailHas("Mac disconnected after showing a picture; sleep countdown: 60 s left"));

  h.engineStarts(2);
  // The stop comes before the engine reports the session's end, as it does in a normal shutdown.
  // The late report must still be traced without starting a countdown.
  h.model->stop();
  h.engineStops(2);
  EXPECT_TRUE(h.trailHas("Mac disconnected without a picture; sleep countdown: not running"));
}

// An end is matched against the current session. Session 2 was not started here, so its end must
// leave the renderer, the trail and the connecting flag of session 1 alone.
TEST(ViewerModelSessions, StopOfAnotherSessionChangesNothing) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  std::string trail = h.trail();
  h.log.take();
  h.engineStops(2);
  EXPECT_TRUE(h.log.take().empty());
  EXPECT_EQ(h.trail(), trail);
  EXPECT_TRUE(h.model->published().connecting.get());
}

// The engine may start a session without first ending the one before. The old renderer is closed
// and dropped before the new one is made, so there are not two picture windows at the same time.
TEST(ViewerModelSessions, ASecondSessionClosesTheFirstRendererBeforeMakingItsOwn) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  h.log.take();
  h.engineStarts(2);
  auto lines = h.log.take();
  // Checked with ASSERT, because the next lines would read past the end of a shorter list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"renderer1.close", "renderer1 dropped", "renderer2 made"}));
  // Frames of the first session now fail; the second's are drawn.
  h.frame(1, 1);
  h.frame(2, 1);
  EXPECT_EQ(h.results[1], (std::vector<std::string>{ended}));
  // h.renderer is the newest one, so the single frame in it is that of session 2.
  ASSERT_EQ(h.renderer->frames.size(), 1u);
}

// The model was made but not started. A session the engine opens anyway is ended with a reason and
// not left connected to a screen that will not show it.
TEST(ViewerModelSessions, StartWhileStoppedDisconnectsWithoutARenderer) {
  ModelHarness h;
  h.make();
  h.engineStarts(1);
  EXPECT_EQ(h.log.take().back(), "engine.disconnect(Viewer stopped.)");
  EXPECT_EQ(h.renderersMade, 0);
}

TEST(ViewerModelSessions, ARendererThatCannotBeMadeEndsTheSession) {
  ModelHarness h;
  makeSeasoned(h);
  h.rendererFailure = "The picture window could not be made.";
  h.engineStarts(1);
  // The harness logs "renderer1 made" for a failing attempt too, so the line does not mean that a
  // renderer exists. Accordingly no close or drop follows, and no screen change is made for the
  // session.
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"renderer1 made",
                                                    "engine.disconnect(The picture window could "
                                                    "not be made.)"}));
  EXPECT_EQ(h.model->published().status.get(), "The picture window could not be made.");
  EXPECT_TRUE(h.trailHas("could not prepare the picture window: The picture window could not be made."));
  EXPECT_FALSE(h.model->published().connecting.get());
  // No renderer, so its frames fail.
  h.frame(1, 1);
  EXPECT_EQ(h.results[1], (std::vector<std::string>{ended}));
}

TEST(ViewerModelFrames, FirstPictureOnALitScreenShowsThePictureAndIsDrawnAtOnce) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  // Gives the first picture an older engine text to replace, so the new status below cannot be
  // left over from something else.
  h.engineStatus("Connected. Waiting for the laptop\u2019s first frame\u2026");
  h.log.take();
  h.frame(1, 1);
  // The picture window comes up before the waiting screen is hidden, so there is no moment with
  // neither of them. Only then is the frame handed to the renderer.
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"milestone viewer-picture", "presentation.fullscreen(on)",
                                                    "power.displayAwake(lit, wake)", "renderer1.show(activate)",
                                                    "screen.hide", "renderer1.display(1)"}));
  EXPECT_TRUE(h.trailHas("first picture of this connection; the iMac was lit; screen reports awake"));
  const auto& p = h.model->published();
  EXPECT_TRUE(p.hasPicture.get());
  EXPECT_FALSE(p.connecting.get());
  EXPECT_EQ(p.status.get(), "Showing your Mac\u2019s screen.");
  EXPECT_TRUE(h.trailHas("status: Showing your Mac\u2019s screen."));
  EXPECT_EQ(h.defaults.boolValue("viewerShowedPicture"), std::optional<bool>(true));
  EXPECT_EQ(h.screen->phase(), StandbyPhase::streaming);
  EXPECT_EQ(h.screen->seconds(), std::nullopt);
  EXPECT_EQ(h.main->liveTimers(ModelHarness::countdown), 0u) << "no countdown while a picture shows";

  h.frame(1, 2);
  // Only the first frame of a session changes the screen. Later ones go straight to the renderer,
  // so they log nothing but the draw.
  EXPECT_EQ(h.log.take(), std::vector<std::string>{"renderer1.display(2)"});
  // The test finishes the drawn frames by hand. Each result list must then hold exactly one entry,
  // which also shows that no frame was completed twice.
  h.completeDrawnFrames();
  EXPECT_EQ(h.results[1], std::vector<std::string>{"drawn"});
  EXPECT_EQ(h.results[2], std::vector<std::string>{"drawn"});
}

// show() without activate leaves the keyboard with the controls, and fullscreen(off) keeps the
// cover lifted so that they stay reachable.
TEST(ViewerModelFrames, FirstPictureWithTheControlsOpenShowsThePictureWithoutTakingTheFocus) {
  ModelHarness h;
  makeSeasoned(h);
  h.model->controlsVisible(true);
  h.engineStarts(1);
  h.log.take();
  h.frame(1, 1);
  EXPECT_TRUE(h.log.contains("renderer1.show()"));
  EXPECT_TRUE(h.log.contains("presentation.fullscreen(off)"));
}

// The engine has not reported the end of session 1, so its frames can still arrive. They have to
// fail with no trace in the log, and must not count as a first picture.
TEST(ViewerModelFrames, FramesAfterTheServiceStoppedFail) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  h.model->stop();
  h.main->runDue();
  h.log.take();
  h.frame(1, 1);
  EXPECT_EQ(h.results[1], (std::vector<std::string>{ended}));
  EXPECT_TRUE(h.log.take().empty());
  EXPECT_FALSE(h.model->published().hasPicture.get());
}

TEST(ViewerModelFrames, AFrameOfAGoneModelFails) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  // Copied before the model goes, like a frame that is already on its way from the engine. Its
  // completion still has to run, or the sender would wait for this frame without end.
  auto render = h.engine->callbacks.render;
  h.model.reset();
  std::vector<std::string> result;
  render(session(1), TileUpdate(1, 8, 8, true, {0}, nullptr),
         FrameCompletion([&](FrameCompletion::Result r) { result.push_back(r ? r->message() : "drawn"); }));
  // The failure may come over the main queue, so that is drained before the result is read.
  h.main->runDue();
  EXPECT_EQ(result, (std::vector<std::string>{ended}));
}

// Darkens the screen with a session that ended without a picture before, so the next
// connection leaves it dark; the next frame of session 2 is then held.
void darkenAndReconnect(ModelHarness& h) {
  // The clock stands still during the short first session, and a session that ends without a
  // picture does not restart the countdown, so one advance of 60 s is enough to reach standby.
  makeSeasoned(h);
  h.engineStarts(1);
  h.engineStops(1);
  h.main->advance(60);
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller would
  // carry on with a screen that is not dark.
  ASSERT_EQ(h.screen->phase(), StandbyPhase::standby);
  // One failed attempt is on record, and that is what keeps the screen dark this time. Without it
  // a new connection lights the screen, as in ANewSessionWakesTheScreen.
  h.engineStarts(2);
  ASSERT_EQ(h.screen->phase(), StandbyPhase::standby);
  ASSERT_TRUE(
      h.trailHas("Mac connected: the iMac was dark and stays dark until a picture comes; attempts without "
                 "a picture before this: 1"));
  h.log.take();
}

struct HoldCase {
  const char* name;
  double awakeAfter;  // seconds after the first picture the display reports awake; < 0: never
  double releasedAt;  // seconds after the first picture the held frames are drawn
  // Tells the two ways of release apart: the display reported on, or the wait ran out.
  const char* trailLine;
};

class ViewerModelHeldFrames : public ::testing::TestWithParam<HoldCase> {};

// The release follows the report by 0.3 s: awake at 0 draws at 0.3, awake at 1.0 draws at 1.3. A
// display that is not reported awake is waited for no longer than 6.0 s, and then the frames are
// drawn all the same, so a missing report cannot hold the picture back for good.
TEST_P(ViewerModelHeldFrames, AreDrawnInOrderOnceTheDisplayReportedAwake) {
  const auto& c = GetParam();
  ModelHarness h;
  darkenAndReconnect(h);
  *h.displayAsleep = c.awakeAfter != 0;
  // The darkening has already used up a minute of the clock, so the times of the case are counted
  // from here.
  double firstAt = h.main->secondsSinceStart();
  h.frame(2, 1);
  EXPECT_TRUE(
      h.trailHas("first picture of this connection; the iMac was dark, waking its screen first; screen "
                 "reports "));
  // Only the first held frame asks for the wake; those that follow join the queue.
  EXPECT_EQ(h.log.count("power.displayAwake(lit, wake)"), 1u) << "the screen is woken at once";
  EXPECT_TRUE(h.model->published().hasPicture.get());
  // Frames keep arriving while the screen wakes; they wait in order.
  h.main->advance(0.05);
  h.frame(2, 2);
  h.main->advance(0.05);
  h.frame(2, 3);
  // Starts where the two short advances ended and stops one step before the release: for 1.3 the
  // last step checked is 1.2. The small 1e-9 absorbs the error that builds up from adding 0.1
  // again and again.
  for (double t = 0.1; t + 1e-9 < c.releasedAt; t += 0.1) {
    // Changed before the clock moves, so a poll that falls exactly on t already sees the display
    // awake. The case 0 was awake from the start, and -1 stays asleep throughout.
    if (c.awakeAfter > 0 && t + 1e-9 >= c.awakeAfter) *h.displayAsleep = false;
    h.main->advanceTo(firstAt + t);
    ASSERT_EQ(h.renderer->frames.size(), 0u) << "drawn early at " << t;
  }
  h.main->advanceTo(firstAt + c.releasedAt);
  ASSERT_EQ(h.renderer->frames.size(), 3u) << c.name;
  EXPECT_EQ(h.renderer->frames[0].id, 1u);
  EXPECT_EQ(h.renderer->frames[2].id, 3u);
  EXPECT_TRUE(h.trailHas(c.trailLine)) << h.trail();
  auto lines = h.log.take();
  auto show = std::find(lines.begin(), lines.end(), "renderer2.show(activate)");
  auto hide = std::find(lines.begin(), lines.end(), "screen.hide");
  auto draw = std::find(lines.begin(), lines.end(), "renderer2.display(1)");
  // The order of positions in one log is compared: picture window up, waiting screen away, first
  // frame drawn.
  EXPECT_TRUE(show < hide && hide < draw) << "the picture shows before it is drawn";
  h.completeDrawnFrames();
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(h.results[id], std::vector<std::string>{"drawn"});
  // The poll is over.
  h.main->advance(10);
  // completeDrawnFrames has emptied the list, so a frame found here would have been drawn a second
  // time.
  EXPECT_EQ(h.renderer->frames.size(), 0u);
}

// The three cases are the shortest wait, a display that needs a second, and the limit. The seconds
// in the trail line are those since the first picture, not since the display reported awake.
INSTANTIATE_TEST_SUITE_P(
    Waking, ViewerModelHeldFrames,
    ::testing::Values(HoldCase{"AwakeAtOnce", 0, 0.3, "screen on after 0.3 s; drawing 3 held frame(s)"},
                      HoldCase{"AwakeAfterASecond", 1.0, 1.3, "screen on after 1.3 s; drawing 3 held frame(s)"},
                      HoldCase{"NeverReportedAwake", -1, 6.0,
                               "screen still not reported on after 6.0 s; drawing 3 held frame(s)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViewerModelHeldFramesEnd, SessionStopOrRestartFailsEveryHeldFrameOnce) {
  // Covers both ways a session can end with frames waiting: the engine reports its stop, or a new
  // session takes its place.
  for (bool restart : {false, true}) {
    ModelHarness h;
    darkenAndReconnect(h);
    *h.displayAsleep = true;
    h.frame(2, 1);
    h.frame(2, 2);
    if (restart) {
      h.engineStarts(3);
    } else {
      h.engineStops(2);
    }
    EXPECT_EQ(h.results[1], (std::vector<std::string>{ended})) << restart;
    EXPECT_EQ(h.results[2], (std::vector<std::string>{ended})) << restart;
    // Ten seconds go beyond the 6.0 s limit of the wait. If the poll were still running, it would
    // release the frames and complete them once more.
    h.main->advance(10);
    EXPECT_EQ(h.results[1].size(), 1u);
    EXPECT_EQ(h.results[2].size(), 1u);
  }
}

TEST(ViewerModelHeldFramesEnd, ServiceStopFailsHeldFrames) {
  ModelHarness h;
  darkenAndReconnect(h);
  *h.displayAsleep = true;
  h.frame(2, 1);
  // The main queue is not drained before the check below, so the stop has to fail the held frame
  // within the call itself.
  h.model->stop();
  EXPECT_EQ(h.results[1], (std::vector<std::string>{ended}));
  h.main->advance(10);
  EXPECT_EQ(h.results[1].size(), 1u);
}

TEST(ViewerModelStandby, DarkensAfterAMinuteWithOneTimerAndWakesOnActivity) {
  ModelHarness h;
  makeSeasoned(h);
  // One repeating timer serves the whole minute. The count of timers made must still be 1 when the
  // screen goes dark, so refreshing the seconds may not create new ones.
  EXPECT_EQ(h.main->timersMade(ModelHarness::countdown), 1u);
  h.main->advance(30);
  EXPECT_EQ(h.screen->seconds(), 30);
  EXPECT_GT(h.screen->secondsWrites, 2) << "the countdown is refreshed as it runs";
  // Brings the clock to 59.9 s, just short of the end; the next 0.1 s completes the minute.
  h.main->advance(29.9);
  EXPECT_EQ(h.screen->phase(), StandbyPhase::waiting);
  h.log.take();
  h.main->advance(0.1);
  EXPECT_EQ(h.screen->phase(), StandbyPhase::standby);
  // Going dark keeps the cover on and only changes what is asked of the display. No wake is
  // requested, and the waiting screen is not shown again.
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"presentation.fullscreen(on)", "power.displayAwake(dark)"}));
  EXPECT_TRUE(h.trailHas("iMac: dark"));
  EXPECT_EQ(h.main->timersMade(ModelHarness::countdown), 1u);
  EXPECT_EQ(h.main->liveTimers(ModelHarness::countdown), 0u) << "the countdown's timer ended";
  EXPECT_EQ(h.main->liveTimers(ModelHarness::displayWatch), 1u) << "the display watch runs on";

  // A click or a key in the Viewer wakes it with a fresh minute.
  ASSERT_TRUE(h.localActivity);
  // Wakes at once, without the clock moving or the queue being drained by the test.
  h.localActivity();
  EXPECT_EQ(h.screen->phase(), StandbyPhase::waiting);
  EXPECT_EQ(h.screen->seconds(), 60);
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"presentation.fullscreen(on)", "screen.show(activate)",
                                                    "power.displayAwake(lit, wake)"}));
  EXPECT_EQ(h.main->liveTimers(ModelHarness::countdown), 1u) << "a new countdown";
  // This counts timers made and not those alive, so a watch that was ended and made again would
  // fail too.
  EXPECT_EQ(h.main->timersMade(ModelHarness::displayWatch), 1u) << "one display watch all along";
  // While lit, activity changes nothing.
  h.localActivity();
  EXPECT_TRUE(h.log.take().empty());
}

TEST(ViewerModelStandby, TheScreenWakingFromOutsideRestartsTheCountdown) {
  ModelHarness h;
  makeSeasoned(h);
  h.main->advance(60);
  ASSERT_EQ(h.screen->phase(), StandbyPhase::standby);
  // The power puts the display to sleep; the watch hears it.
  *h.displayAsleep = true;
  // One second is enough for the display watch to notice a change of the flag; the model gets no
  // call when it changes.
  h.main->advance(1);
  EXPECT_TRUE(h.trailHas("the iMac's screen went to sleep (dark)"));
  h.log.take();
  *h.displayAsleep = false;
  h.main->advance(1);
  EXPECT_TRUE(h.trailHas("the iMac's screen woke (dark)"));
  EXPECT_EQ(h.screen->phase(), StandbyPhase::waiting);
  EXPECT_EQ(h.screen->seconds(), 60);
  // No wake is asked for here, because the display is already on. When a click or a key in the
  // Viewer does the waking, the same line reads "lit, wake".
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"presentation.fullscreen(on)", "screen.show(activate)",
                                                    "power.displayAwake(lit)"}));
}

// The displays may sleep and wake while the screen is lit too (the desktop's own timers, a key
// on the keyboard): the trail tells it, and a picture that was showing comes forward again.
TEST(ViewerModelStandby, TheScreenSleepingAndWakingWhileLitIsFollowed) {
  struct Case {
    std::string name;
    bool picture, controls;
    std::string phase;
    // The show lines expected once the display is back. Only a picture that is not covered by the
    // controls comes forward; the waiting screen is not shown a second time.
    std::vector<std::string> onWake;
  };
  const std::vector<Case> cases = {
      {"waiting", false, false, "lit, waiting for a Mac", {}},
      {"picture", true, false, "showing the picture", {"renderer1.show(activate)"}},
      {"picture under the controls", true, true, "showing the picture", {}},
  };
  for (const auto& c : cases) {
    ModelHarness h;
    makeSeasoned(h);
    if (c.picture) {
      h.engineStarts(1);
      h.frame(1, 1);
    }
    // Opened after the picture came, so the picture is there but must stay behind the controls
    // when the display wakes.
    if (c.controls) h.model->controlsVisible(true);
    h.log.take();
    // What comes forward; the countdown's own refreshes go on meanwhile.
    auto shown = [&h] {
      // Takes the log and so empties it. The second call therefore sees only what the waking
      // caused.
      auto lines = h.log.take();
      std::erase_if(lines, [](const std::string& line) { return line.find(".show") == std::string::npos; });
      return lines;
    };
    *h.displayAsleep = true;
    h.main->advance(1);
    EXPECT_TRUE(h.trailHas("the iMac's screen went to sleep (" + c.phase + ")")) << c.name;
    EXPECT_TRUE(shown().empty()) << c.name;
    *h.displayAsleep = false;
    h.main->advance(1);
    EXPECT_TRUE(h.trailHas("the iMac's screen woke (" + c.phase + ")")) << c.name;
    EXPECT_EQ(shown(), c.onWake) << c.name;
    h.model->stop();
    // The display watch runs on through standby and pictures alike, so the stop is what has to end
    // it.
    EXPECT_EQ(h.main->liveTimers(), 0u) << c.name << ": no watch once the service stopped";
  }
}

// This is the first connection, so no attempt without a picture counts against it and the screen
// lights up before a picture has come. After such an attempt it would stay dark, as
// darkenAndReconnect shows.
TEST(ViewerModelStandby, ANewSessionWakesTheScreen) {
  ModelHarness h;
  makeSeasoned(h);
  h.main->advance(60);
  h.log.take();
  h.engineStarts(1);
  EXPECT_EQ(h.screen->phase(), StandbyPhase::connecting);
  EXPECT_TRUE(h.log.contains("power.displayAwake(lit, wake)"));
  EXPECT_TRUE(h.trailHas("Mac connected: the iMac was dark and shows Connecting"));
}

TEST(ViewerModelStandby, FirstSetupNeverDarkens) {
  ModelHarness h;
  // Uses the plain start and not makeSeasoned, so nothing says that a picture was shown before.
  // The count of 0 means the countdown was not even begun, which is stronger than it not having
  // run out.
  h.makeStartedAndChecked();
  h.main->advance(600);
  EXPECT_EQ(h.screen->phase(), StandbyPhase::waiting);
  EXPECT_EQ(h.main->timersMade(ModelHarness::countdown), 0u);
}

TEST(ViewerModelControls, OpenControlsLiftTheCoverAndTheCountdownAndClosingRestoresThem) {
  ModelHarness h;
  makeSeasoned(h);
  h.model->controlsVisible(true);
  // The cover goes and the display is woken before the pointer is shown, so the controls can be
  // used even if the screen was dark.
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"presentation.fullscreen(off)", "power.displayAwake(lit, wake)",
                                                    "screen.revealPointer"}));
  // The countdown is ended and not paused: closing the controls begins again at 60, whatever was
  // left when they opened.
  EXPECT_EQ(h.screen->seconds(), std::nullopt);
  EXPECT_EQ(h.main->liveTimers(ModelHarness::countdown), 0u);
  h.main->advance(120);
  EXPECT_EQ(h.screen->phase(), StandbyPhase::waiting);

  h.model->controlsVisible(false);
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"presentation.fullscreen(on)", "screen.show(activate)",
                                                    "power.displayAwake(lit)"}));
  EXPECT_EQ(h.screen->seconds(), 60);
}

// With a picture there is no waiting screen to restore, so the renderer's window comes forward
// last and no countdown begins.
TEST(ViewerModelControls, ClosingThemShowsThePictureAgain) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  h.frame(1, 1);
  h.model->controlsVisible(true);
  h.log.take();
  h.model->controlsVisible(false);
  EXPECT_EQ(h.log.take().back(), "renderer1.show(activate)");
  EXPECT_EQ(h.screen->seconds(), std::nullopt);
}

TEST(ViewerModelControls, RestartWithTheControlsOpenNeverDarkensUnderThem) {
  ModelHarness h;
  makeSeasoned(h);
  h.model->controlsVisible(true);
  // Whether the controls are open has to survive the stop and the start. If the model forgot it,
  // the start would begin a countdown and the screen would go dark after 60 of the 120 seconds
  // below.
  h.model->stop();
  h.model->start();
  h.main->runDue();
  EXPECT_EQ(h.screen->seconds(), std::nullopt);
  h.main->advance(120);
  EXPECT_EQ(h.screen->phase(), StandbyPhase::waiting);
  EXPECT_FALSE(h.log.contains("power.displayAwake(dark)"));
  h.model->controlsVisible(false);
  // The countdown held back by the open controls begins only when they close, with the full
  // minute.
  EXPECT_EQ(h.screen->seconds(), 60);
}

TEST(ViewerModelControls, EscapeOpensTheControlsOnlyWhenTheEntrySetTheWay) {
  ModelHarness h;
  makeSeasoned(h);
  ASSERT_TRUE(h.screen->onEscape);
  h.screen->onEscape();  // nothing to call yet
  int opened = 0;
  h.model->setOpenControls([&] { ++opened; });
  // Opens once and not twice, so the earlier press without a handler was dropped and not saved up.
  h.screen->onEscape();
  EXPECT_EQ(opened, 1);
}

TEST(ViewerModelControls, ShowDisplayHidesTheControlsAndRestartsTheCountdown) {
  ModelHarness h;
  makeSeasoned(h);
  int hidden = 0;
  h.model->setHideControls([&] { ++hidden; });
  // Lets the screen go dark first, so that the call has to wake the display as well as restart the
  // countdown.
  h.main->advance(60);
  ASSERT_EQ(h.screen->phase(), StandbyPhase::standby);
  h.log.take();
  h.model->showDisplay();
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(h.screen->seconds(), 60);
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"presentation.fullscreen(on)", "screen.show(activate)",
                                                    "power.displayAwake(lit, wake)"}));
  // With a picture on, the same call brings the picture forward and not the waiting screen.
  h.engineStarts(1);
  h.frame(1, 1);
  h.log.take();
  h.model->showDisplay();
  EXPECT_EQ(h.log.take().back(), "renderer1.show(activate)");
}

struct BrightnessCase {
  const char* name;
  std::vector<std::pair<double, double>> levels;  // (seconds, level) as they arrive
  bool failing;
  // All attempts count, also those that fail and those that repeat the level before, so the list
  // length checks the retries and the settling write.
  std::vector<std::pair<double, double>> writes;  // (seconds, level) the backlight is given
};

class ViewerModelBrightness : public ::testing::TestWithParam<BrightnessCase> {};

TEST_P(ViewerModelBrightness, IsPacedToTheNewestLevelEvery50Milliseconds) {
  const auto& c = GetParam();
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  h.brightness->failing = c.failing;
  // Levels and writes are measured from here, since the session started at some other time on the
  // clock.
  double base = h.main->secondsSinceStart();
  for (auto [at, level] : c.levels) {
    // Runs the timers due up to this moment before the level is delivered. A write due at the same
    // instant therefore still carries the level before it.
    h.main->advanceTo(base + at);
    h.engine->callbacks.brightness(session(1), level);
    h.main->runDue();
  }
  // Long enough for the last paced write, the settling write and all retries, so a surplus write
  // would be counted.
  h.main->advance(5);
  ASSERT_EQ(h.brightness->writes.size(), c.writes.size()) << c.name;
  for (std::size_t i = 0; i < c.writes.size(); ++i) {
    EXPECT_NEAR(h.brightness->writes[i].at - base, c.writes[i].first, 1e-6) << c.name << " write " << i;
    EXPECT_DOUBLE_EQ(h.brightness->writes[i].level, c.writes[i].second) << c.name << " write " << i;
  }
}

// In the burst, 0.1 is written at once. The write at 0.05 takes 0.5, because 0.6 arrives only
// after that timer has run, and the write at 0.10 takes 0.7, the newest by then. The last level is
// written again 0.35 s later, at 0.45, to settle it. A failing backlight is tried six times, 50 ms
// apart, and gets no settling write.
INSTANTIATE_TEST_SUITE_P(
    Pacing, ViewerModelBrightness,
    ::testing::Values(BrightnessCase{"OneLevelIsSetAndSettled", {{0, 0.4}}, false, {{0, 0.4}, {0.35, 0.4}}},
                      BrightnessCase{
                          "ABurstEvery10Ms",
                          {{0, 0.1}, {0.01, 0.2}, {0.02, 0.3}, {0.03, 0.4}, {0.04, 0.5}, {0.05, 0.6}, {0.06, 0.7}},
                          false,
                          {{0, 0.1}, {0.05, 0.5}, {0.10, 0.7}, {0.45, 0.7}}},
                      BrightnessCase{"FailingSixTimesThenGivenUp",
                                     {{0, 0.8}},
                                     true,
                                     {{0, 0.8}, {0.05, 0.8}, {0.10, 0.8}, {0.15, 0.8}, {0.20, 0.8}, {0.25, 0.8}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The level is tied to its session, so one that arrives for another session must not reach the
// backlight, even a full second later.
TEST(ViewerModelBrightnessSessions, LevelsOfAnotherSessionAreIgnored) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  h.engine->callbacks.brightness(session(2), 0.9);
  h.main->advance(1);
  EXPECT_TRUE(h.brightness->writes.empty());
}

TEST(ViewerModelBrightnessSessions, AFloodOfLevelsHoldsOneMainQueueJobAndSetsTheNewest) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  // Taken before the thread starts, so the difference covers exactly the flood.
  const std::size_t hopsBefore = h.main->asyncCount();
  // From another thread, as the engine's queue delivers them.
  std::thread engineQueue([&] {
    for (int i = 1; i <= 100'000; ++i) h.engine->callbacks.brightness(session(1), (i % 1000) / 1000.0);
    h.engine->callbacks.brightness(session(1), 0.25);
  });
  // The main queue has not run yet, so every level arrives while the first job is still waiting.
  // Each later level only replaces the stored one, which keeps the queue from growing with the
  // flood.
  engineQueue.join();
  EXPECT_EQ(h.main->asyncCount() - hopsBefore, 1u);
  h.main->runDue();
  ASSERT_EQ(h.brightness->writes.size(), 1u);
  EXPECT_DOUBLE_EQ(h.brightness->writes[0].level, 0.25);
  // The next level after the flood gets a hop of its own.
  h.engine->callbacks.brightness(session(1), 0.5);
  // The waiting job has run and taken its level, so the mailbox must ask for a new hop. If it did
  // not, this level and those after it would not be delivered.
  EXPECT_EQ(h.main->asyncCount() - hopsBefore, 2u);
}

TEST(ViewerModelPointer, PositionsWarpAtOnceAndReachTheRendererOncePerBurst) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  // The mapping turns a position from 0 to 1 into screen points: an origin of 100, 50 and a size
  // of 1000 by 500.
  h.renderer->warp->enable(session(1), DirectCursorWarp::Mapping{100, 50, 1000, 500}, std::nullopt);
  h.log.take();
  std::size_t hopsBefore = h.main->asyncCount();
  for (int i = 1; i <= 10; ++i) h.engine->callbacks.cursor(session(1), CursorPosition{i / 10.0, 0.5, true});
  ASSERT_EQ(h.warps.size(), 10u) << "every position moves the pointer without the main queue";
  // The last position is 1.0, 0.5: 100 + 1.0 * 1000 gives 1100, and 50 + 0.5 * 500 gives 300.
  EXPECT_EQ(h.warps.back(), (std::pair<double, double>{1100, 300}));
  EXPECT_EQ(h.main->asyncCount() - hopsBefore, 1u);
  h.main->runDue();
  // The ten positions share one hop, and the renderer is given only the one that was newest when
  // the hop ran.
  EXPECT_EQ(h.log.take(), std::vector<std::string>{"renderer1.moveCursor(1.00)"});
  // The next burst gets its own hop.
  h.engine->callbacks.cursor(session(1), CursorPosition{0.25, 0.5, true});
  h.main->runDue();
  EXPECT_EQ(h.log.take(), std::vector<std::string>{"renderer1.moveCursor(0.25)"});
  // Another session's positions go nowhere.
  h.engine->callbacks.cursor(session(2), CursorPosition{0.75, 0.5, true});
  h.main->runDue();
  EXPECT_TRUE(h.log.take().empty());
}

TEST(ViewerModelPointer, ImagesReachTheRendererNewestFirstAndBadOnesAreDropped) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  h.log.take();
  std::size_t hopsBefore = h.main->asyncCount();
  h.engine->callbacks.cursorShape(session(1), testing::cursorPayload(5));
  // Replaces image 5 before the main queue has run, so the renderer gets 9 alone.
  h.engine->callbacks.cursorShape(session(1), testing::cursorPayload(9));
  EXPECT_EQ(h.main->asyncCount() - hopsBefore, 1u);
  h.main->runDue();
  EXPECT_EQ(h.log.take(), std::vector<std::string>{"renderer1.setCursor(9)"});
  // This payload is not a usable image, and the next one belongs to another session. Both are
  // dropped without a call to the renderer.
  h.engine->callbacks.cursorShape(session(1), Bytes{0});
  h.engine->callbacks.cursorShape(session(2), testing::cursorPayload(7));
  h.main->runDue();
  EXPECT_TRUE(h.log.take().empty());
}

// The Host sends its pointer image as soon as the session is ready, which may be before the main
// queue has made the session's renderer; a session that replaces another one likewise.
TEST(ViewerModelPointer, AnImageSentAsTheSessionStartsReachesItsRenderer) {
  ModelHarness h;
  makeSeasoned(h);
  // Called directly, because engineStarts returns only when the renderer has been made. Here the
  // image has to be posted while the start is still waiting on the main queue.
  h.engine->callbacks.onStart(session(1));
  h.engine->callbacks.cursorShape(session(1), testing::cursorPayload(5));
  h.main->runDue();
  const auto first = h.log.take();
  EXPECT_NE(std::find(first.begin(), first.end(), "renderer1.setCursor(5)"), first.end());

  // End, start and image are all posted before the main queue runs. Handling the end of session 1
  // must not throw away the image that already belongs to session 2.
  h.engine->callbacks.onStop(session(1));
  h.engine->callbacks.onStart(session(2));
  h.engine->callbacks.cursorShape(session(2), testing::cursorPayload(7));
  h.main->runDue();
  const auto second = h.log.take();
  EXPECT_NE(std::find(second.begin(), second.end(), "renderer2.setCursor(7)"), second.end());
}

TEST(ViewerModelPointer, MailboxesCloseWithTheSession) {
  ModelHarness h;
  makeSeasoned(h);
  h.engineStarts(1);
  h.engineStops(1);
  std::size_t hopsBefore = h.main->asyncCount();
  h.engine->callbacks.cursor(session(1), CursorPosition{0.5, 0.5, true});
  h.engine->callbacks.cursorShape(session(1), testing::cursorPayload(5));
  // Compares the number of hops and not the renderer's log, so a closed mailbox has to turn the
  // data away before anything is queued on main.
  EXPECT_EQ(h.main->asyncCount(), hopsBefore);
}

}  // namespace
}  // namespace olvani
