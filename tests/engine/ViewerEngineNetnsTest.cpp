// The Viewer's engine across two network namespaces joined by a veth pair named like a cable,
// over IPv4 and IPv6 link-local addresses, against Host sessions and probes written here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "shared/channels/AudioSender.h"
#include "shared/channels/AudioStatus.h"
#include "shared/channels/CursorSender.h"
#include "shared/foundation/Trace.h"
#include "shared/link/CableDiscoveryPacket.h"
#include "shared/link/CableDiscoverySocket.h"
#include "shared/link/SystemUsage.h"
#include "tests/engine/EngineNetnsSupport.h"
#include "viewer/engine/ViewerPanel.h"

namespace olvani {
namespace {

using namespace std::chrono_literals;
using testing::CableNetns;
using testing::contains;
using testing::eventually;
using testing::Inbox;
using testing::RenderedFrame;
using testing::TestHost;
using testing::TestPictures;

const std::string waiting = " Waiting for a laptop to reconnect.";
const std::string cableConnected = "Cable connected. Open Olvani on your Mac; it connects by itself.";

bool traced(const std::string& line) {
  return Trace::shared().report().find("  " + line + "\n") != std::string::npos ||
         Trace::shared().report().ends_with("  " + line);
}

class EngineNetns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    net = CableNetns::create(false, why);
    if (!net) GTEST_SKIP() << why;
    ipv6 = GetParam();
    viewerAddress = ipv6 ? net->viewer.ipv6 : net->viewer.ipv4;
  }
  void TearDown() override {
    for (auto& release : frozen) release();
    hosts.clear();
    engine.shutdown();
  }

  // The engine listening on the Viewer's end of the cable (both families).
  void start(bool withRenderer = true) {
    engine.make(net->viewer.ns, withRenderer);
    engine.listenOn(net->viewer);
    ASSERT_TRUE(engine.saw(cableConnected));
  }
  TestHost& host() {
    hosts.push_back(std::make_unique<TestHost>(net->host, ipv6));
    return *hosts.back();
  }
  // A Host whose session is ready on both ends.
  TestHost& session() {
    const std::size_t started = engine.starts.size();
    TestHost& h = host();
    EXPECT_TRUE(h.connectUntilReady(viewerAddress));
    EXPECT_TRUE(engine.starts.waitFor(started + 1));
    return h;
  }
  SessionID lastSession() { return engine.starts.values().back(); }

  std::unique_ptr<CableNetns> net;
  bool ipv6 = false;
  std::string viewerAddress;
  testing::EngineUnderTest engine;
  std::vector<std::unique_ptr<TestHost>> hosts;
  std::vector<std::function<void()>> frozen;
};

INSTANTIATE_TEST_SUITE_P(Cable, EngineNetns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("IPv6") : std::string("IPv4"); });

// Sessions -----------------------------------------------------------------------------------

TEST_P(EngineNetns, HostIsGreetedWithThePanelAndCapabilities) {
  start();
  TestHost& h = session();
  h.queue->sync([&] {
    EXPECT_EQ(h.peer->panel, ViewerPanel::current());
    EXPECT_TRUE(h.peer->lossless);
    EXPECT_TRUE(h.peer->pieces);
    EXPECT_TRUE(h.peer->mixes);
  });
  const auto statuses = engine.statuses.values();
  const auto connecting = std::find(statuses.begin(), statuses.end(), "Connecting automatically…");
  ASSERT_NE(connecting, statuses.end());
  EXPECT_NE(std::find(connecting, statuses.end(), "Connected. Waiting for the laptop’s first frame…"), statuses.end());
  EXPECT_TRUE(traced("a Mac is connecting on en5"));
  EXPECT_TRUE(traced("connected to the Mac; waiting for its first picture"));
  EXPECT_TRUE(engine.listening.values().back());
}

// The channel-setup payloads a Host received: kind, port and key, in order.
struct ChannelSetup {
  Message kind;
  std::uint16_t port;
  Bytes key;
};

std::vector<ChannelSetup> setups(TestHost& h) {
  std::vector<ChannelSetup> out;
  for (auto& [kind, payload] : h.messages.values()) {
    if (kind != Message::audioSetup && kind != Message::cursorSetup) continue;
    EXPECT_EQ(payload.size(), ViewerEngine::channelSetupSize);
    if (payload.size() != ViewerEngine::channelSetupSize) continue;
    out.push_back({kind, loadBE16(payload.data()), Bytes(payload.begin() + 2, payload.end())});
  }
  return out;
}

TEST_P(EngineNetns, SideChannelsAreAnnouncedAfterTheStartWithFreshKeys) {
  start();
  std::vector<Bytes> keys;
  for (int round = 0; round < 2; ++round) {
    TestHost& h = session();
    ASSERT_TRUE(h.waitFor(Message::cursorSetup, 1));
    EXPECT_EQ(engine.starts.size(), static_cast<std::size_t>(round + 1)) << "the owner heard of the start first";
    const auto announced = setups(h);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].kind, Message::audioSetup);
    EXPECT_EQ(announced[1].kind, Message::cursorSetup);
    EXPECT_NE(announced[0].port, 0);
    EXPECT_NE(announced[1].port, 0);
    for (const auto& setup : announced) keys.push_back(setup.key);
    engine.engine->disconnect(lastSession(), "Next round.");
    ASSERT_TRUE(h.closes.waitFor(1));
  }
  ASSERT_EQ(keys.size(), 4u);
  const auto sessions = engine.starts.values();
  EXPECT_NE(sessions[0], sessions[1]);
  for (const auto& id : sessions) EXPECT_EQ(id.version(), QUuid::Random);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "every channel and session has its own key";
}

TEST_P(EngineNetns, PointerPositionsArriveOnThePointerQueue) {
  start();
  TestHost& h = session();
  const SessionID current = lastSession();
  ASSERT_TRUE(h.waitFor(Message::cursorSetup, 1));
  const ChannelSetup pointer = setups(h).back();
  std::shared_ptr<CursorSender> sender;
  h.queue->sync([&] { sender = CursorSender::create(h.link, viewerAddress, pointer.port, pointer.key); });
  // Datagrams may be lost: the position is offered again until one arrives.
  const CursorPosition position(0.25, 1.0, true);
  ASSERT_TRUE(eventually([&] {
    sender->update(position);
    return engine.cursors.waitFor(1, 50ms);
  }));
  const auto [session, received] = engine.cursors.values()[0];
  EXPECT_EQ(session, current);
  EXPECT_NEAR(received.x, 0.25, 1e-4);
  EXPECT_EQ(received.y, 1.0);
  EXPECT_TRUE(received.visible);
  EXPECT_NE(engine.cursorThreads.values()[0], engine.queueThread()) << "never on the engine's queue";
  sender->stop();
}

TEST_P(EngineNetns, SoundPlaysAndItsStatusFollowsTheUsage) {
  start();
  TestHost& h = session();
  ASSERT_TRUE(h.waitFor(Message::audioSetup, 1));
  const ChannelSetup sound = setups(h).front();
  std::shared_ptr<AudioSender> sender;
  h.queue->sync([&] { sender = AudioSender::create(h.link, viewerAddress, sound.port, sound.key); });
  // A few packets of a quiet tone at 48 kHz; datagrams may be lost, so they go on until the
  // playback has started its output.
  std::uint64_t frame = 0;
  ASSERT_TRUE(eventually([&] {
    sender->send(AudioPacket(false, 0.25, 48'000, 40, frame, std::vector<std::int16_t>(512, 900)));
    frame += 256;
    return engine.audioOutput->rates() == std::vector<int>{48'000};
  }));
  // The next usage report carries the sound status too.
  ASSERT_TRUE(h.waitFor(Message::audioStatus, 1, 10s));
  EXPECT_TRUE(AudioStatus::fromData(h.payloads(Message::audioStatus)[0])) << "a valid 12-byte status";
  sender->stop();

  // Ending the session stops the playback, and with it the output.
  engine.engine->disconnect(lastSession(), "Next.");
  ASSERT_TRUE(h.closes.waitFor(1));
  EXPECT_TRUE(eventually([&] { return engine.audioOutput->running() == 0; }));
}

TEST_P(EngineNetns, StuckSoundOutputHoldsUpNeitherFramesNorReports) {
  // The sound output's start never returns while the gate is shut: the playback's own queue is
  // stuck, as with a sound server that does not answer.
  auto gate = std::make_shared<Inbox<int>>();
  engine.audioOutput->onStart = [gate] { gate->waitFor(1, 60s); };
  frozen.push_back([gate] { gate->push(1); });
  engine.onFrame = [](RenderedFrame& frame) { frame.completion(std::nullopt); };
  start();
  TestHost& h = session();
  ASSERT_TRUE(h.waitFor(Message::audioSetup, 1));
  const ChannelSetup sound = setups(h).front();
  std::shared_ptr<AudioSender> sender;
  h.queue->sync([&] { sender = AudioSender::create(h.link, viewerAddress, sound.port, sound.key); });
  ASSERT_TRUE(eventually([&] {
    sender->send(AudioPacket(false, 0.25, 48'000, 40, 0, std::vector<std::int16_t>(512, 900)));
    return engine.audioOutput->rates().size() == 1;
  })) << "the playback is inside the output's start";

  TestPictures pictures(256, 128);
  for (std::uint64_t id = 1; id <= 6; ++id) {
    h.send(Message::frame, pictures.packet(id));
    ASSERT_TRUE(h.waitFor(Message::acknowledgement, id));
  }
  ASSERT_TRUE(h.waitFor(Message::usage, 1, 10s)) << "the usage report asks the stuck playback without waiting";
  sender->stop();
}

TEST_P(EngineNetns, UsageIsReportedEveryTwoSeconds) {
  start();
  TestHost& h = session();
  const std::uint64_t readyAt = platform::uptimeNanoseconds();
  ASSERT_TRUE(h.waitFor(Message::usage, 2, 15s));
  std::vector<std::uint64_t> times;
  const auto messages = h.messages.values();
  const auto received = h.received.values();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].first != Message::usage) continue;
    EXPECT_TRUE(SystemUsage::fromData(messages[i].second)) << "a valid 17-byte record";
    times.push_back(received[i]);
  }
  // The first report comes one period after the session became ready (which the Host learns a
  // moment after the Viewer), the next one period later.
  EXPECT_GE(times[0] - readyAt, 1'500'000'000u);
  EXPECT_GE(times[1] - times[0], 1'500'000'000u);
  EXPECT_TRUE(h.payloads(Message::audioStatus).empty()) << "no sound has played";
}

TEST_P(EngineNetns, SecondHostRefusedWhileTheSessionIsHeardAndTakesOverAfterFiveSilentSeconds) {
  start();
  TestHost& first = session();
  const SessionID firstSession = lastSession();

  TestHost& refused = host();
  refused.connect(viewerAddress);
  EXPECT_TRUE(refused.closes.waitFor(1));
  EXPECT_TRUE(eventually([] { return traced("refused a new connection: the current one was heard 0.0 s ago"); }));
  first.send(Message::brightness, BrightnessMessage::data(0.5));
  ASSERT_TRUE(engine.brightness.waitFor(1)) << "the first session goes on";
  EXPECT_EQ(engine.brightness.values()[0].first, firstSession);

  // The first Host falls silent; a message of it still in flight may count once more, so the
  // newcomer tries again after another five seconds.
  frozen.push_back(first.freeze());
  TestHost* newcomer = nullptr;
  for (int attempt = 0; attempt < 3 && engine.starts.size() < 2; ++attempt) {
    engine.clock->advanceSeconds(5.0);
    newcomer = &host();
    newcomer->connect(viewerAddress);
    eventually([&] { return newcomer->ready.size() > 0 || newcomer->closes.size() > 0; });
  }
  ASSERT_TRUE(newcomer && newcomer->ready.size() == 1);
  ASSERT_TRUE(engine.stops.waitFor(1));
  EXPECT_EQ(engine.stops.values()[0], firstSession);
  ASSERT_TRUE(engine.starts.waitFor(2));
  EXPECT_NE(lastSession(), firstSession);
  EXPECT_TRUE(contains(engine.statuses.values(), Peer::silentReason() + waiting));
  EXPECT_TRUE(traced("replacing a connection silent for 5.0 s with a new one"));
  EXPECT_TRUE(traced("connection ended: " + Peer::silentReason()));
}

TEST_P(EngineNetns, EngineEndsTheSessionWhenAsked) {
  start();
  TestHost& h = session();
  const SessionID current = lastSession();
  const SessionID earlier = QUuid::createUuid();

  // Brightness goes only to the current session; the Host reads its messages in order.
  engine.engine->reportBrightness(0.25, earlier);
  engine.engine->reportBrightness(1.5, current);
  ASSERT_TRUE(h.waitFor(Message::brightness, 1));
  EXPECT_EQ(h.payloads(Message::brightness), (std::vector<Bytes>{BrightnessMessage::data(1.0)}));

  engine.engine->disconnect(earlier, "Not this one.");
  engine.engine->disconnect(current, "Viewer stopped.");
  ASSERT_TRUE(h.closes.waitFor(1));
  ASSERT_TRUE(engine.saw("Viewer stopped." + waiting));
  EXPECT_FALSE(contains(engine.statuses.values(), "Not this one." + waiting));
  EXPECT_EQ(engine.stops.values(), std::vector<SessionID>{current});
  EXPECT_TRUE(traced("connection ended: Viewer stopped."));
}

TEST_P(EngineNetns, SessionEndsWhenItsLinkIsNoLongerConfigured) {
  start();
  TestHost& h = session();
  engine.listenOn(net->viewer, !ipv6);  // only the other family
  ASSERT_TRUE(h.closes.waitFor(1));
  EXPECT_TRUE(engine.saw("Cable connection changed." + waiting));
  EXPECT_TRUE(engine.stops.waitFor(1));
}

TEST_P(EngineNetns, StopEndsTheSessionAndReportsOnTheMainQueue) {
  start();
  TestHost& h = session();
  bool onMain = false;
  bool done = false;
  engine.engine->stop([&] {
    onMain = platform::DispatchQueue::main()->isCurrent();
    done = true;
  });
  ASSERT_TRUE(platform::MainQueue::runMainUntil([&] { return done; }, 10s));
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(h.closes.waitFor(1));
  EXPECT_EQ(engine.stops.size(), 1u);
  EXPECT_TRUE(traced("connection ended: Cable connection changed."));
  EXPECT_EQ(engine.statuses.values().back(), "Disconnected. Click Connect to listen again.");
  EXPECT_FALSE(engine.listening.values().back());
}

TEST_P(EngineNetns, IdleEndpointsAreRenewedAndStillTakeHosts) {
  start();
  auto readyReports = [&] {
    const auto statuses = engine.statuses.values();
    return std::count(statuses.begin(), statuses.end(), cableConnected);
  };
  ASSERT_TRUE(eventually([&] { return readyReports() == 2; })) << "one endpoint per family";
  const auto before = readyReports();
  // Two seconds old at the next maintenance tick: both endpoints are closed and made again.
  engine.clock->advanceSeconds(2.0);
  ASSERT_TRUE(eventually([&] { return readyReports() >= before + 2; }, 8s));
  EXPECT_TRUE(engine.listening.values().back());
  // A Host that arrives in the moment between closing and reopening tries again.
  EXPECT_TRUE(host().connectUntilReady(viewerAddress));
  EXPECT_TRUE(engine.starts.waitFor(1));
}

TEST_P(EngineNetns, EndpointThatCannotBeMadeIsTriedAgainWhileTheOthersListen) {
  engine.make(net->viewer.ns);
  std::vector<WiredAddress> links;
  testing::runIn(net->viewer.ns, [&] {
    links.emplace_back(net->viewer.interface, ipv6 ? "fe80::99" : "169.254.10.99");  // not this end's address
    links.emplace_back(net->viewer.interface, viewerAddress);
  });
  engine.engine->configure(links, true);
  auto failures = [&] {
    const auto statuses = engine.statuses.values();
    return std::count_if(statuses.begin(), statuses.end(),
                         [](const std::string& text) { return text.starts_with("Listen on en5 \u2014 "); });
  };
  ASSERT_TRUE(eventually([&] { return failures() == 1; })) << ::testing::PrintToString(engine.statuses.values());
  EXPECT_TRUE(engine.saw(cableConnected));
  EXPECT_TRUE(engine.listening.values().back());
  EXPECT_TRUE(host().connectUntilReady(viewerAddress)) << "the other link listens";
  // The next maintenance tick tries the failed link again.
  EXPECT_TRUE(eventually([&] { return failures() >= 2; }, 8s));
}

// Discovery ----------------------------------------------------------------------------------

// A probing socket on the Host's end of the cable, collecting the answers' nonces.
struct Prober {
  std::shared_ptr<platform::DispatchQueue> queue;
  std::shared_ptr<CableDiscoverySocket> socket;
  std::string destination;
  Inbox<std::pair<Bytes, std::string>> answers;

  Prober(const testing::NetnsSide& side, bool ipv6) {
    queue = testing::queueIn(side.ns, "test.engine.prober");
    destination = ipv6 ? "ff02::114" : "255.255.255.255";
    queue->sync([&] {
      socket =
          CableDiscoverySocket::create(WiredAddress(side.interface, ipv6 ? side.ipv6 : side.ipv4), false, queue, 0);
      socket->setOnDatagram([this](Bytes payload, std::string source, std::uint16_t) {
        answers.push({Bytes(payload.begin() + 4, payload.end()), source});
      });
    });
  }
  ~Prober() {
    queue->sync([&] { socket->cancel(); });
  }
  // Sends the probes in one turn of the queue, so they leave microseconds apart.
  void probe(std::initializer_list<std::uint8_t> nonces) {
    queue->sync([&] {
      for (auto n : nonces)
        socket->send(CableDiscoveryPacket::query(Bytes(16, n)), destination, CableDiscoveryPacket::port);
    });
  }
  std::vector<std::uint8_t> answered() {
    std::vector<std::uint8_t> nonces;
    for (auto& [nonce, source] : answers.values()) nonces.push_back(nonce[0]);
    return nonces;
  }
};

TEST_P(EngineNetns, DiscoveryIsAnsweredOncePerPauseAndNotDuringASession) {
  start();
  Prober prober(net->host, ipv6);
  // Two probes in one turn get one answer. The engine's clock stands still, so however late the
  // second probe is read it stays unanswered; the wait only gives a wrong answer time to show.
  prober.probe({1, 2});
  ASSERT_TRUE(prober.answers.waitFor(1));
  EXPECT_FALSE(prober.answers.waitFor(2, 500ms));
  // After the pause a probe is answered again.
  engine.clock->advance(100'000'000);
  prober.probe({3});
  ASSERT_TRUE(prober.answers.waitFor(2));
  EXPECT_EQ(prober.answered(), (std::vector<std::uint8_t>{1, 3}));
  EXPECT_EQ(prober.answers.values()[0].second, viewerAddress);

  // During a session that is heard from, probes go unanswered.
  TestHost& h = session();
  frozen.push_back(h.freeze());
  engine.clock->advance(200'000'000);
  prober.probe({4});
  EXPECT_FALSE(prober.answers.waitFor(3, 1s));
  // Once the session has been silent for five seconds, a probe is answered again; a message
  // still in flight may count once more, so the probe is repeated after another five seconds.
  for (int attempt = 0; attempt < 3 && prober.answers.size() < 3; ++attempt) {
    engine.clock->advanceSeconds(5.0);
    prober.probe({5});
    prober.answers.waitFor(3, 2s);
  }
  ASSERT_EQ(prober.answers.size(), 3u);
  EXPECT_EQ(prober.answered().back(), 5);
}

// Probes from another address of the Host's end, as fast as one socket sends them, until
// stopped; the flood reaches the engine's queue, which also carries the session.
class ProbeFlood {
 public:
  ProbeFlood(const testing::NetnsSide& side, const std::string& address, const std::string& viewer) {
    testing::runIn(side.ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &from.sin_addr);
      bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(CableDiscoveryPacket::port);
    inet_pton(AF_INET, viewer.c_str(), &to.sin_addr);
    if (bound_) {
      thread_ = std::thread([this, to] {
        const Bytes query = CableDiscoveryPacket::query(Bytes(16, 9));
        while (!stop_) {
          if (::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
            ++sent_;
          }
        }
      });
    }
  }
  ~ProbeFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return bound_; }
  std::uint64_t sent() const { return sent_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// The processor time the engine's queue thread has used so far.
std::chrono::nanoseconds engineThreadTime(testing::EngineUnderTest& engine) {
  timespec used{};
  engine.engine->queue()->sync([&] { ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used); });
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// The process's resident memory in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::uint64_t median(std::vector<std::uint64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A flood of probes from a second address of the Host's end: the Host's own probes are still
// answered through it, and while a session streams, its acknowledgements hardly wait and the
// flood takes a small share of the engine's thread. Quiet and flooded stretches alternate, so
// a machine whose load changes meanwhile weighs on both medians alike.
TEST_P(EngineNetns, DiscoveryFloodFromAnotherAddressHardlySlowsTheSessionsAcknowledgements) {
  if (ipv6) GTEST_SKIP() << "one family loads the engine's queue as well as the other";
  start();
  ASSERT_EQ(net->run(net->host.ns, "ip addr add 169.254.10.99/16 dev " + net->host.interface), 0);
  {
    ProbeFlood flood(net->host, "169.254.10.99", net->viewer.ipv4);
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(eventually([&] { return flood.sent() > 10'000; }));
    // Probed again every quarter second, as the Host does.
    Prober prober(net->host, false);
    int tries = 0;
    for (; tries < 120 && prober.answers.size() == 0; ++tries) {
      prober.probe({1});
      prober.answers.waitFor(1, 250ms);
    }
    std::printf("the Host's probe was answered after %d tries through %llu probes from the flood\n", tries,
                static_cast<unsigned long long>(flood.sent()));
    ASSERT_EQ(prober.answered(), std::vector<std::uint8_t>{1});
  }

  TestHost& h = session();
  engine.onFrame = [](RenderedFrame& frame) { frame.completion(std::nullopt); };
  TestPictures pictures(256, 128);
  std::uint64_t id = 0;
  // Adds the times from each of `count` frames' sending to its acknowledgement, one at a time.
  auto acknowledge = [&](std::vector<std::uint64_t>& took, int count) {
    for (int i = 0; i < count; ++i) {
      const Bytes packet = pictures.packet(++id);
      const std::size_t acks = h.payloads(Message::acknowledgement).size();
      const std::uint64_t sent = platform::uptimeNanoseconds();
      h.send(Message::frame, packet);
      if (!h.waitFor(Message::acknowledgement, acks + 1, 20s)) return false;
      took.push_back(h.received.values().back() - sent);
    }
    return true;
  };
  // One stretch of 40 frames: its acknowledgement times, the share of its time the engine's
  // thread was busy, and the process's resident memory at its end.
  struct Stretch {
    std::vector<std::uint64_t> took;
    std::chrono::nanoseconds time{0}, engineTime{0};
    long memory = 0;
    double share() const { return static_cast<double>(engineTime.count()) / static_cast<double>(time.count()); }
  };
  auto measure = [&](Stretch& stretch) {
    const auto began = std::chrono::steady_clock::now();
    const auto engineBegan = engineThreadTime(engine);
    if (!acknowledge(stretch.took, 40)) return false;
    stretch.engineTime += engineThreadTime(engine) - engineBegan;
    stretch.time += std::chrono::steady_clock::now() - began;
    stretch.memory = std::max(stretch.memory, residentKiB());
    return true;
  };
  Stretch quiet, flooded;
  std::uint64_t probes = 0;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(measure(quiet));
    ProbeFlood flood(net->host, "169.254.10.99", net->viewer.ipv4);
    ASSERT_TRUE(eventually([&] { return flood.sent() > 5'000; }));
    ASSERT_TRUE(measure(flooded)) << "a frame went unacknowledged under the flood";
    probes += flood.sent();
  }
  std::printf(
      "acknowledgement median: %.2f ms quiet, %.2f ms under %llu probes; the engine's thread busy %.0f %% of the "
      "quiet stretches, %.0f %% of the flooded; resident memory at most %ld KiB quiet, %ld KiB flooded\n",
      median(quiet.took) / 1e6, median(flooded.took) / 1e6, static_cast<unsigned long long>(probes),
      100 * quiet.share(), 100 * flooded.share(), quiet.memory, flooded.memory);
  EXPECT_LE(median(flooded.took), 2 * median(quiet.took));
  EXPECT_LT(flooded.share(), quiet.share() + 0.25) << "the flood took the engine's thread";
  EXPECT_TRUE(h.closes.values().empty());
}

// Frames ---------------------------------------------------------------------------------------

std::vector<std::uint64_t> ackIds(TestHost& h) {
  std::vector<std::uint64_t> ids;
  for (const auto& payload : h.payloads(Message::acknowledgement)) {
    auto ack = FrameAcknowledgement::fromData(payload);
    EXPECT_TRUE(ack && ack->hasTimings);
    if (ack) ids.push_back(ack->id);
  }
  return ids;
}

TEST_P(EngineNetns, FramesAreAcknowledgedInOrderWhileDrawingsFinishOutOfOrder) {
  start();
  TestHost& h = session();
  const SessionID current = lastSession();
  TestPictures pictures(384, 192);
  auto sendFrame = [&](std::uint64_t id) { h.send(Message::frame, pictures.packet(id)); };
  auto frame = [&](std::size_t index) {
    EXPECT_TRUE(engine.frames.waitFor(index + 1));
    return engine.frames.values()[index];
  };
  auto acksArrive = [&](std::size_t count) { return h.waitFor(Message::acknowledgement, count); };

  // Frame 2 is drawn before frame 1: nothing is acknowledged until frame 1 is drawn too.
  sendFrame(1);
  sendFrame(2);
  RenderedFrame first = frame(0), second = frame(1);
  const std::uint64_t heldSince = platform::uptimeNanoseconds();
  second.completion(std::nullopt);
  engine.sync();
  const std::uint64_t firstDrawn = platform::uptimeNanoseconds();
  first.completion(std::nullopt);
  ASSERT_TRUE(acksArrive(2));
  EXPECT_EQ(ackIds(h), (std::vector<std::uint64_t>{1, 2}));
  const auto messages = h.messages.values();
  const auto received = h.received.values();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].first != Message::acknowledgement) continue;
    EXPECT_GE(received[i], firstDrawn) << "sent before frame 1 was drawn";
  }
  const auto firstAck = *FrameAcknowledgement::fromData(h.payloads(Message::acknowledgement)[0]);
  EXPECT_GT(firstAck.decodeNanoseconds, 0u);
  EXPECT_GE(firstAck.renderNanoseconds, firstDrawn - heldSince) << "the time the frame was held counts";
  EXPECT_GT(FrameAcknowledgement::fromData(h.payloads(Message::acknowledgement)[1])->renderNanoseconds, 0u);
  EXPECT_TRUE(traced("first picture arrived from the Mac"));
  EXPECT_NE(Trace::shared().report().find("first picture drawn and confirmed to the Mac after "), std::string::npos);

  // A frame that arrives once the oldest is acknowledged is taken, with one still outstanding.
  sendFrame(3);
  sendFrame(4);
  frame(2).completion(std::nullopt);  // frame 3
  ASSERT_TRUE(acksArrive(3));
  sendFrame(5);
  frame(4).completion(std::nullopt);  // frame 5, before frame 4
  frame(3).completion(std::nullopt);
  ASSERT_TRUE(acksArrive(5));

  // The rest in pairs, each pair drawn newest first.
  for (std::uint64_t id = 6; id <= 12; id += 2) {
    sendFrame(id);
    sendFrame(id + 1);
    frame(id).completion(std::nullopt);
    frame(id - 1).completion(std::nullopt);
    ASSERT_TRUE(acksArrive(id + 1));
  }
  std::vector<std::uint64_t> expected(13);
  for (std::uint64_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(ackIds(h), expected);
  for (const auto& rendered : engine.frames.values()) EXPECT_EQ(rendered.session, current);
  EXPECT_TRUE(h.closes.values().empty());
}

TEST_P(EngineNetns, AcknowledgementsAndMessagesDoNotWaitForADecode) {
  start();
  TestHost& h = session();
  TestPictures pictures(256, 128);
  h.send(Message::frame, pictures.packet(1));
  ASSERT_TRUE(engine.frames.waitFor(1));

  // Frame 2 waits behind a long decode; frame 1's acknowledgement and the Host's other messages
  // go through meanwhile.
  frozen.push_back(engine.holdDecodes());
  h.send(Message::frame, pictures.packet(2));
  h.send(Message::brightness, Bytes{0x01, 0xF4});
  ASSERT_TRUE(engine.brightness.waitFor(1));
  engine.frames.values()[0].completion(std::nullopt);
  ASSERT_TRUE(h.waitFor(Message::acknowledgement, 1));
  EXPECT_EQ(engine.frames.size(), 1u) << "frame 2 was decoded while the decode queue was held";

  frozen.back()();
  ASSERT_TRUE(engine.frames.waitFor(2));
  engine.frames.values()[1].completion(std::nullopt);
  ASSERT_TRUE(h.waitFor(Message::acknowledgement, 2));
  EXPECT_EQ(ackIds(h), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(h.closes.values().empty());
}

TEST_P(EngineNetns, FramesCountAsOutstandingFromTheirArrival) {
  start();
  TestHost& h = session();
  TestPictures pictures(256, 128);
  // Nothing is decoded yet when the third frame arrives: it still ends the session, and the two
  // before it are neither decoded nor drawn for the ended session.
  frozen.push_back(engine.holdDecodes());
  for (std::uint64_t id = 1; id <= 3; ++id) h.send(Message::frame, pictures.packet(id));
  ASSERT_TRUE(h.closes.waitFor(1));
  ASSERT_TRUE(engine.saw("Unexpected frame or message." + waiting));
  frozen.back()();
  engine.syncDecodes();
  engine.sync();
  EXPECT_EQ(engine.frames.size(), 0u);
}

TEST_P(EngineNetns, ThirdOutstandingFrameEndsTheSession) {
  start();
  TestHost& h = session();
  TestPictures pictures(256, 128);
  for (std::uint64_t id = 1; id <= 2; ++id) h.send(Message::frame, pictures.packet(id));
  ASSERT_TRUE(engine.frames.waitFor(2));
  h.send(Message::frame, pictures.packet(3));
  ASSERT_TRUE(h.closes.waitFor(1));
  ASSERT_TRUE(engine.saw("Unexpected frame or message." + waiting));
  engine.syncDecodes();
  engine.sync();
  EXPECT_EQ(engine.frames.size(), 2u) << "the third frame is not decoded";
  EXPECT_TRUE(engine.stops.waitFor(1));
  // The held frames may still complete; nothing is sent for an ended session.
  for (auto& rendered : engine.frames.values()) rendered.completion(std::nullopt);
  engine.sync();
  EXPECT_TRUE(h.payloads(Message::acknowledgement).empty());
}

// What a Host sends, and the reason the session then ends with.
struct CloseCase {
  const char* name;
  std::function<void(TestHost&, TestPictures&)> send;
  std::string reason;
};

TEST_P(EngineNetns, EachFaultEndsTheSessionWithItsReason) {
  start();
  const CloseCase cases[] = {
      {"brightness of three bytes", [](TestHost& h, TestPictures&) { h.send(Message::brightness, Bytes(3)); },
       "Invalid brightness setting."},
      {"brightness above 1000",
       [](TestHost& h, TestPictures&) {
         h.send(Message::brightness, Bytes{0x03, 0xE9});
       },
       "Invalid brightness setting."},
      {"pointer image of 16 bytes", [](TestHost& h, TestPictures&) { h.send(Message::cursorShape, Bytes(16)); },
       "Invalid cursor image."},
      {"pointer image of 65,553 bytes", [](TestHost& h, TestPictures&) { h.send(Message::cursorShape, Bytes(65'553)); },
       "Invalid cursor image."},
      {"an acknowledgement from the Host",
       [](TestHost& h, TestPictures&) { h.send(Message::acknowledgement, FrameAcknowledgement(1, 1, 1).data()); },
       "Unexpected frame or message."},
      {"a usage record from the Host", [](TestHost& h, TestPictures&) { h.send(Message::usage, Bytes(17)); },
       "Unexpected frame or message."},
      {"an unknown desktop packet",
       [](TestHost& h, TestPictures&) {
         h.send(Message::frame, Bytes{'W', 'Q', 'Z', 'Z', 0, 0, 0, 0});
       },
       "Unknown desktop frame format."},
      {"a second frame before the first",
       [](TestHost& h, TestPictures& p) {
         p.packet(1);
         h.send(Message::frame, p.packet(2));
       },
       "Tile sequence is out of order."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost& h = session();
    TestPictures pictures(256, 128);
    c.send(h, pictures);
    ASSERT_TRUE(h.closes.waitFor(1));
    EXPECT_TRUE(engine.saw(c.reason + waiting));
    EXPECT_TRUE(traced("connection ended: " + c.reason));
    EXPECT_EQ(engine.frames.size(), 0u) << "nothing is drawn after a close";
    engine.statuses.clear();
  }
  EXPECT_EQ(engine.stops.size(), std::size(cases));
}

TEST_P(EngineNetns, FailedDrawingEndsTheSessionWithItsText) {
  start();
  engine.onFrame = [](RenderedFrame& frame) { frame.completion(CorvelError("The GPU went away.")); };
  TestHost& h = session();
  TestPictures pictures(256, 128);
  h.send(Message::frame, pictures.packet(1));
  ASSERT_TRUE(h.closes.waitFor(1));
  EXPECT_TRUE(engine.saw("The GPU went away." + waiting));
  EXPECT_TRUE(traced("could not draw frame 1: The GPU went away."));
  EXPECT_TRUE(h.payloads(Message::acknowledgement).empty());
}

TEST_P(EngineNetns, WithoutARendererTheFirstFrameEndsTheSession) {
  start(/*withRenderer=*/false);
  TestHost& h = session();
  TestPictures pictures(256, 128);
  h.send(Message::frame, pictures.packet(1));
  ASSERT_TRUE(h.closes.waitFor(1));
  EXPECT_TRUE(engine.saw("Renderer is not available." + waiting));
}

TEST_P(EngineNetns, PointerImagesAndBrightnessReachTheOwner) {
  start();
  TestHost& h = session();
  const SessionID current = lastSession();
  h.send(Message::cursorShape, Bytes(ViewerEngine::cursorImageMinimum, 1));
  h.send(Message::cursorShape, Bytes(ViewerEngine::cursorImageMaximum, 2));
  h.send(Message::brightness, Bytes{0x03, 0xE8});
  h.send(Message::brightness, Bytes{0x00, 0x00});
  ASSERT_TRUE(engine.brightness.waitFor(2));
  ASSERT_EQ(engine.cursorShapes.size(), 2u);
  EXPECT_EQ(engine.cursorShapes.values()[0].second, Bytes(17, 1));
  EXPECT_EQ(engine.cursorShapes.values()[1].second, Bytes(65'552, 2));
  EXPECT_EQ(engine.cursorShapes.values()[1].first, current);
  EXPECT_EQ(engine.brightness.values()[0], std::make_pair(current, 1.0));
  EXPECT_EQ(engine.brightness.values()[1], std::make_pair(current, 0.0));
  EXPECT_TRUE(h.closes.values().empty());
}

// Resources ------------------------------------------------------------------------------------

TEST(EngineNetnsCycles, StopLeavesNoDescriptorOrThreadBehind) {
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  testing::EngineUnderTest engine;
  engine.make(net->viewer.ns);
  const std::size_t threads = platform::DispatchQueue::liveThreads();
  auto cycle = [&](int n) {
    const bool ipv6 = n % 2 == 1;
    const std::size_t started = engine.starts.size();
    engine.listenOn(net->viewer);
    TestHost h(net->host, ipv6);
    ASSERT_TRUE(h.connectUntilReady(ipv6 ? net->viewer.ipv6 : net->viewer.ipv4)) << "cycle " << n;
    ASSERT_TRUE(engine.starts.waitFor(started + 1)) << "cycle " << n;
    const std::size_t closes = h.closes.size();
    EXPECT_TRUE(engine.stop());
    EXPECT_TRUE(h.closes.waitFor(closes + 1)) << "cycle " << n;
  };
  // One full cycle first, so that process-wide pieces (the reactor, the system log) exist
  // before the descriptors are counted.
  cycle(0);
  EXPECT_TRUE(eventually([&] { return platform::DispatchQueue::liveThreads() <= threads; })) << testing::threadNames();
  const int descriptors = testing::openDescriptors();
  for (int n = 1; n <= 20; ++n) cycle(n);
  EXPECT_TRUE(eventually([&] { return testing::openDescriptors() <= descriptors; }))
      << testing::openDescriptors() << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(eventually([&] { return platform::DispatchQueue::liveThreads() <= threads; }))
      << platform::DispatchQueue::liveThreads() << " threads, " << threads << " before: " << testing::threadNames();
  EXPECT_EQ(engine.stops.size(), 21u);
  engine.shutdown();
}

}  // namespace
}  // namespace olvani
