// The engine without a cable: what it reports when nothing can be listened on, and its stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/link/LinkTestSupport.h"
#include "viewer/engine/ViewerEngine.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;

const std::string waitingForCable =
    "Waiting for the cable from your Mac: USB-C on your Mac, USB-A or USB-C (Thunderbolt) on this iMac.";
const std::string disconnected = "Disconnected. Click Connect to listen again.";

// The callbacks capture this object's address, so it must stay where it was built while the engine
// lives. The inboxes are declared before the engine, so they exist before the first callback can
// run and are destroyed after the engine pointer.
struct Recorded {
  Inbox<std::string> statuses;
  Inbox<bool> listening;
  Inbox<SessionID> stops;
  std::shared_ptr<ViewerEngine> engine;

  Recorded() {
    ViewerEngine::Callbacks callbacks;
    callbacks.status = [this](const std::string& text) { statuses.push(text); };
    callbacks.listeningChanged = [this](bool on) { listening.push(on); };
    callbacks.onStop = [this](const SessionID& id) { stops.push(id); };
    engine = ViewerEngine::create(std::move(callbacks));
  }
  ~Recorded() {
    // The weak pointer watches the engine without keeping it alive. Expiry is polled because
    // another holder may release its reference a little later, and waiting here keeps the inboxes
    // alive for late callbacks.
    std::weak_ptr<ViewerEngine> gone = engine;
    engine.reset();
    EXPECT_TRUE(testing::eventually([&] { return gone.expired(); }));
  }
  std::vector<std::string> settled() {
    // The empty task acts as a barrier: with tasks run in order, everything queued by earlier
    // calls has reported before the statuses are copied.
    engine->queue()->sync([] {});
    return statuses.values();
  }
};

TEST(ViewerEngine, RoutableLinksAreNotListenedOn) {
  Recorded r;
  r.engine->configure({WiredAddress("eth0", "10.0.0.5", 2), WiredAddress("eth0", "2001:db8::5", 2)}, true);
  EXPECT_EQ(r.settled(), std::vector<std::string>{waitingForCable});
  EXPECT_EQ(r.listening.values(), std::vector<bool>{false});
}

TEST(ViewerEngine, DisablingStopsAndSaysHowToListenAgain) {
  Recorded r;
  r.engine->configure({}, false);
  // Stopping ends the session, of which there is none: only its reason is reported.
  EXPECT_EQ(r.settled(), (std::vector<std::string>{"Display session ended.", disconnected}));
  // Read after settled(), since this inbox has no barrier of its own.
  EXPECT_EQ(r.listening.values(), std::vector<bool>{false});
  EXPECT_EQ(r.stops.size(), 0u);
}

TEST(ViewerEngine, DisconnectOrBrightnessForAnUnknownSessionDoNothing) {
  Recorded r;
  r.engine->disconnect(QUuid::createUuid(), "Not this one.");
  r.engine->reportBrightness(0.5, QUuid::createUuid());
  EXPECT_TRUE(r.settled().empty());
}

}  // namespace
}  // namespace olvani
