/*
 * Checks the display standby rules by feeding events to a MonitorStandby value and reading back
 * its state. The times are plain numbers passed in with the events, so no test waits or depends on
 * a clock. Most rules sit in one table of event sequences, each played on a fresh value; the later
 * tests cover what a final state alone does not show, such as rounding, equality and labels.
 * Events count only between start() and stop(), and a deadline is the time of the event that armed
 * it plus 60.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/monitor/MonitorStandby.h"

namespace olvani {
namespace {

using Phase = MonitorStandby::Phase;

// Two different sessions, so that a case can send an event for a session other than the connected
// one.
const MonitorStandby::Session A = {0xA};
const MonitorStandby::Session B = {0xB};

// The deadline is an absolute time on the same scale as the event times, and nullopt means that no
// countdown runs. failedAttempts defaults to 0, so a row names it where failures matter.
struct Case {
  std::string name;
  std::function<void(MonitorStandby&)> steps;
  Phase phase;
  std::optional<double> deadline;
  int failedAttempts = 0;
};

// Each case runs its steps on a fresh value and checks where they leave it.
TEST(MonitorStandby, EventsLeaveTheExpectedPhaseDeadlineAndFailures) {
  const std::vector<Case> cases = {
      {"fresh value", [](MonitorStandby&) {}, Phase::stopped, std::nullopt},
      {"start arms a minute", [](MonitorStandby& m) { m.start(100); }, Phase::waiting, 160},
      {"tick before the deadline changes nothing",
       [](MonitorStandby& m) {
         m.start(100);
         // Just short of 100 + 60 = 160, so the screen stays lit and the deadline stays armed.
         m.tick(159.9);
       },
       Phase::waiting, 160},
      {"tick at the deadline darkens",
       [](MonitorStandby& m) {
         m.start(100);
         // Reaching the deadline exactly is enough, and going dark also clears it.
         m.tick(160);
       },
       Phase::standby, std::nullopt},
      {"first setup starts no countdown",
       [](MonitorStandby& m) {
         // Set before start(), so start() arms no deadline and even a very late tick has nothing
         // to act on.
         m.firstSetup = true;
         m.start(100);
         m.tick(1e6);
       },
       Phase::waiting, std::nullopt},
      {"second start keeps the countdown",
       [](MonitorStandby& m) {
         m.start(100);
         // A restart would move the deadline to 190; 160 shows that the first start still counts.
         m.start(130);
       },
       Phase::waiting, 160},
      {"connection restarts the countdown",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 120);
       },
       Phase::connecting, 180},
      {"repeated connection changes nothing",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 120);
         // Session A is already connected, so the deadline stays at 120 + 60 = 180 instead of
         // moving to 200.
         m.connected(A, 140);
       },
       Phase::connecting, 180},
      {"another session replaces the picture",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.receivedPicture(A);
         // A new session ends the streaming phase although A never disconnected, and arms its own
         // minute: 120 + 60 = 180.
         m.connected(B, 120);
       },
       Phase::connecting, 180},
      {"picture of a stale session is ignored",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         // B is not the connected session, so A goes on connecting with its deadline of 110 + 60 =
         // 170.
         m.receivedPicture(B);
       },
       Phase::connecting, 170},
      {"picture clears the deadline",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.receivedPicture(A);
         m.tick(1e6);
       },
       Phase::streaming, std::nullopt},
      {"end after a picture arms a fresh minute",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.receivedPicture(A);
         // Streaming had no deadline, so the end has to arm one: 200 + 60 = 260.
         m.disconnected(A, 200);
       },
       Phase::waiting, 260},
      {"end without a picture keeps the running countdown",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         // The attempt counts as failed and the deadline from the connection, 170, stays. A fresh
         // minute would give 210, and attempts that keep failing could then hold the screen lit.
         m.disconnected(A, 150);
       },
       Phase::waiting, 170, 1},
      {"failed attempt while dark: a new connection leaves it dark",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.disconnected(A, 120);
         m.tick(170);
         // With a failed attempt on record, a connection alone does not light the dark screen;
         // compare the case below where a picture does.
         m.connected(B, 180);
       },
       Phase::standby, std::nullopt, 1},
      {"failed attempt: a new connection keeps the deadline",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.disconnected(A, 120);
         // Without the earlier failure this connection would move the deadline to 150 + 60 = 210.
         m.connected(B, 150);
       },
       Phase::connecting, 170, 1},
      {"a picture after failed attempts clears them",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.disconnected(A, 120);
         m.connected(B, 130);
         m.receivedPicture(B);
       },
       Phase::streaming, std::nullopt, 0},
      {"end of a session while dark stays dark",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.tick(170);
         // The session ended without a picture, so it counts as a failed attempt even though the
         // screen was already dark.
         m.disconnected(A, 180);
       },
       Phase::standby, std::nullopt, 1},
      {"end without a picture while the controls are open: lit, no deadline",
       [](MonitorStandby& m) {
         m.start(100);
         m.setControlsVisible(true, 105);
         m.connected(A, 110);
         m.setControlsVisible(false, 112);
         // Open again before the session ends, so the end finds no countdown to keep and must not
         // arm one.
         m.setControlsVisible(true, 113);
         m.disconnected(A, 120);
       },
       Phase::waiting, std::nullopt, 1},
      {"a picture wakes a dark screen",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.tick(170);
         // Session A outlived the change to dark, so its picture still counts and lights the
         // screen.
         m.receivedPicture(A);
       },
       Phase::streaming, std::nullopt},
      {"controls open: awake, no deadline",
       [](MonitorStandby& m) {
         m.start(100);
         m.tick(160);
         m.setControlsVisible(true, 200);
       },
       Phase::waiting, std::nullopt},
      {"controls closed again: a new minute",
       [](MonitorStandby& m) {
         m.start(100);
         m.setControlsVisible(true, 110);
         // The minute runs from the closing, 120 + 60 = 180, not from the start.
         m.setControlsVisible(false, 120);
       },
       Phase::waiting, 180},
      {"repeating the controls value does nothing",
       [](MonitorStandby& m) {
         m.start(100);
         // The controls begin closed, so this is no change; taken as a closing it would arm 190.
         m.setControlsVisible(false, 130);
       },
       Phase::waiting, 160},
      {"controls closed while a picture shows: no deadline",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.receivedPicture(A);
         m.setControlsVisible(true, 120);
         m.setControlsVisible(false, 130);
       },
       Phase::streaming, std::nullopt},
      {"controls change while stopped arms nothing", [](MonitorStandby& m) { m.setControlsVisible(true, 100); },
       Phase::stopped, std::nullopt},
      {"screen woke while lit keeps the deadline",
       [](MonitorStandby& m) {
         m.start(100);
         m.screenWoke(130);
       },
       Phase::waiting, 160},
      {"screen woke while dark re-arms",
       [](MonitorStandby& m) {
         m.start(100);
         m.tick(160);
         // Only a dark screen gets a new minute here, 200 + 60 = 260; in the case above the lit
         // one kept 160.
         m.screenWoke(200);
       },
       Phase::waiting, 260},
      {"show display always restarts the countdown",
       [](MonitorStandby& m) {
         m.start(100);
         m.showDisplay(130);
       },
       Phase::waiting, 190},
      {"show display wakes a dark screen with a session",
       [](MonitorStandby& m) {
         m.start(100);
         m.connected(A, 110);
         m.tick(170);
         // The session is still there, so the phase goes back to connecting rather than waiting.
         m.showDisplay(200);
       },
       Phase::connecting, 260},
      {"events while stopped are ignored",
       [](MonitorStandby& m) {
         m.connected(A, 100);
         m.receivedPicture(A);
         m.showDisplay(100);
         m.screenWoke(100);
         m.tick(1e6);
       },
       Phase::stopped, std::nullopt},
      {"stop resets everything",
       [](MonitorStandby& m) {
         // Touches the setup flag, the controls, a session and the failure count, so that stop()
         // has something to clear in each.
         m.firstSetup = true;
         m.start(100);
         m.setControlsVisible(true, 101);
         m.connected(A, 110);
         m.disconnected(A, 120);
         m.stop();
       },
       Phase::stopped, std::nullopt},
  };
  for (const auto& c : cases) {
    MonitorStandby value;
    c.steps(value);
    EXPECT_EQ(value.phase(), c.phase) << c.name;
    // Exact comparison of doubles works because the expected deadlines are sums of whole numbers.
    EXPECT_EQ(value.deadline(), c.deadline) << c.name;
    EXPECT_EQ(value.failedAttempts(), c.failedAttempts) << c.name;
    // Derived from the phase instead of listed per case: the display is held awake while waiting,
    // connecting or streaming.
    EXPECT_EQ(value.keepDisplayAwake(), c.phase != Phase::stopped && c.phase != Phase::standby) << c.name;
  }
}

TEST(MonitorStandby, SecondsRemainingRoundUpAndStopAtZero) {
  MonitorStandby value;
  EXPECT_EQ(value.secondsRemaining(100), std::nullopt);
  value.start(100);
  struct {
    double now;
    int seconds;
  } readings[] = {{100, 60}, {100.8, 60}, {159.5, 1}, {159.6, 1}, {160, 0}, {175, 0}};
  for (auto r : readings) EXPECT_EQ(value.secondsRemaining(r.now), r.seconds) << r.now;
  // Passing the deadline changes nothing by itself: the reading at 175 still gave 0. The tick
  // darkens the screen and removes the deadline, so there is no number left to show.
  value.tick(160);
  EXPECT_EQ(value.secondsRemaining(200), std::nullopt);
}

TEST(MonitorStandby, StopForgetsControlsAndFirstSetup) {
  MonitorStandby value;
  value.firstSetup = true;
  value.start(10);
  value.setControlsVisible(true, 11);
  value.connected(A, 12);
  value.stop();
  EXPECT_EQ(value, MonitorStandby());
  EXPECT_FALSE(value.controlsVisible());
  EXPECT_FALSE(value.firstSetup);
  EXPECT_FALSE(value.session());
}

// If the setup flag survived the picture, the disconnection at 120 would arm no deadline; 180
// shows that the normal countdown is back.
TEST(MonitorStandby, PictureEndsFirstSetupForGood) {
  MonitorStandby value;
  value.firstSetup = true;
  value.start(100);
  value.connected(A, 110);
  value.receivedPicture(A);
  EXPECT_FALSE(value.firstSetup);
  value.disconnected(A, 120);
  EXPECT_EQ(value.deadline(), 180);
}

TEST(MonitorStandby, EqualityComparesTheDeadline) {
  MonitorStandby a, b;
  a.start(100);
  b.start(100);
  EXPECT_EQ(a, b);
  // Both values stay in the waiting phase and differ just in the deadline, 161 against 160.
  b.showDisplay(101);
  EXPECT_NE(a, b);
}

// The labels are compared as exact text, so a reworded label has to be changed here too.
TEST(MonitorStandby, TrailLabelsNameEveryPhase) {
  const std::pair<Phase, std::string> labels[] = {
      {Phase::stopped, "stopped"},
      {Phase::waiting, "lit, waiting for a Mac"},
      {Phase::connecting, "lit, connecting"},
      {Phase::streaming, "showing the picture"},
      {Phase::standby, "dark"},
  };
  for (const auto& [phase, label] : labels) EXPECT_EQ(MonitorStandby::trailLabel(phase), label);
}

}  // namespace
}  // namespace olvani
