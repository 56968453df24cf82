// The Viewer's engine and Hosts across the network-namespace cable, in one test process.
//
// Sockets belong to the network namespace of the thread that opens them, and a thread starts in
// the namespace of the thread that made it. A serial queue's thread is made by whoever submits
// its first job, so a queue whose first job is submitted from inside a namespace lives there for
// good, with every queue it starts in turn (a session's reader and writer). The engine's queue
// and the Hosts' queues are started that way: the engine in the Viewer's namespace, each Host in
// the Host's.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Uptime.h"
#include "shared/codec/TileEncoder.h"
#include "shared/link/CableConnection.h"
#include "shared/link/Peer.h"
#include "tests/audio/FakeAudioPorts.h"
#include "tests/link/LinkTestSupport.h"
#include "tests/support/NetnsFixture.h"
#include "viewer/audio/AudioPlayback.h"
#include "viewer/engine/ViewerEngine.h"

namespace olvani::testing {

using namespace std::chrono_literals;

// Runs body on a thread of its own inside the named network namespace, and waits for it.
inline void runIn(const std::string& ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) body();
  }).join();
  ASSERT_TRUE(entered) << "cannot enter the network namespace " << ns;
}

// A serial queue whose thread lives in the named network namespace.
inline std::shared_ptr<platform::DispatchQueue> queueIn(const std::string& ns, std::string label) {
  auto queue = platform::DispatchQueue::create(std::move(label));
  runIn(ns, [&] { queue->sync([] {}); });
  return queue;
}

// The names of this process's threads, for a failure to show which are left.
inline std::string threadNames() {
  std::string names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += (names.empty() ? "" : ", ") + name;
  }
  return names;
}

inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A decoded frame handed to the engine's renderer callback, with its completion.
struct RenderedFrame {
  SessionID session;
  TileUpdate update;
  RenderCompletion completion;
};

// The engine with every callback recorded.
struct EngineUnderTest {
  Inbox<std::string> statuses;
  Inbox<bool> listening;
  Inbox<SessionID> starts;
  Inbox<SessionID> stops;
  Inbox<RenderedFrame> frames;
  Inbox<std::pair<SessionID, Bytes>> cursorShapes;
  Inbox<std::pair<SessionID, double>> brightness;
  // Pointer positions, with the thread each arrived on.
  Inbox<std::pair<SessionID, CursorPosition>> cursors;
  Inbox<std::thread::id> cursorThreads;
  // Called for every frame before it is recorded, on the engine's queue (tests complete frames
  // there at once or keep them).
  std::function<void(RenderedFrame&)> onFrame;
  // Shared with the engine, which may outlive this record by a few queued jobs.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  // Each session's sound plays into an output of the test's own (a sound server is the
  // playback's own tests' business). The playbacks are followed, not kept: the engine's stop
  // must be able to let them go.
  std::shared_ptr<FakeAudioOutput> audioOutput = std::make_shared<FakeAudioOutput>();
  std::shared_ptr<FakeAudioDevice> audioDevice = std::make_shared<FakeAudioDevice>();
  std::shared_ptr<platform::Defaults> settings;
  Inbox<std::weak_ptr<AudioPlayback>> playbacks;
  // The queue frames are decoded on; `holdDecodes` stands for a decode that takes long.
  std::shared_ptr<platform::DispatchQueue> decodes = platform::DispatchQueue::create("test.engine.decode");
  std::shared_ptr<ViewerEngine> engine;

  // Holds the decode queue until the returned call (every decode queued meanwhile waits).
  std::function<void()> holdDecodes() {
    auto release = std::make_shared<std::promise<void>>();
    auto held = std::make_shared<std::promise<void>>();
    decodes->async([released = release->get_future().share(), held] {
      held->set_value();
      released.wait();
    });
    held->get_future().wait();
    return [release, done = std::make_shared<bool>(false)] {
      if (!std::exchange(*done, true)) release->set_value();
    };
  }
  // Waits until every decode queued so far has run.
  void syncDecodes() {
    decodes->sync([] {});
  }

  EngineUnderTest() {
    char folder[] = "/tmp/olv-engine-settings-XXXXXX";
    if (mkdtemp(folder) != nullptr) settingsFolder_ = folder;
    settings = std::make_shared<platform::Defaults>(settingsFolder_ / "settings.conf");
    audioDevice->add("speakers", {});
    audioDevice->setDefault("speakers");
  }
  ~EngineUnderTest() {
    shutdown();
    if (!settingsFolder_.empty()) std::filesystem::remove_all(settingsFolder_);
  }

  // Makes the engine inside the Viewer's namespace; without a renderer when asked.
  void make(const std::string& ns, bool withRenderer = true) {
    ViewerEngine::Callbacks callbacks;
    callbacks.status = [this](const std::string& text) { statuses.push(text); };
    callbacks.listeningChanged = [this](bool on) { listening.push(on); };
    callbacks.onStart = [this](const SessionID& id) { starts.push(id); };
    callbacks.onStop = [this](const SessionID& id) { stops.push(id); };
    if (withRenderer) {
      callbacks.render = [this](const SessionID& id, TileUpdate update, RenderCompletion completion) {
        RenderedFrame frame{id, std::move(update), std::move(completion)};
        if (onFrame) onFrame(frame);
        frames.push(std::move(frame));
      };
    }
    callbacks.cursorShape = [this](const SessionID& id, const Bytes& payload) { cursorShapes.push({id, payload}); };
    callbacks.brightness = [this](const SessionID& id, double level) { brightness.push({id, level}); };
    callbacks.cursor = [this](const SessionID& id, const CursorPosition& position) {
      cursorThreads.push(std::this_thread::get_id());
      cursors.push({id, position});
    };
    ViewerEngine::Options options;
    options.decodes = decodes;
    options.clock = [clock = clock] { return clock->now(); };
    options.makePlayback = [this] {
      auto playback =
          AudioPlayback::create({audioOutput, audioDevice, settings.get(), [clock = clock] { return clock->now(); }});
      playbacks.push(playback);
      return playback;
    };
    runIn(ns, [&] {
      engine = ViewerEngine::create(std::move(callbacks), std::move(options));
      engine->queue()->sync([] {});
    });
  }

  // Configures the engine with the Viewer end's links (both families unless one is named),
  // made inside its namespace so their interface index is the namespace's own.
  void listenOn(const NetnsSide& side, std::optional<bool> onlyIPv6 = std::nullopt) {
    std::vector<WiredAddress> links;
    runIn(side.ns, [&] {
      if (onlyIPv6 != std::optional<bool>(false)) links.emplace_back(side.interface, side.ipv6);
      if (onlyIPv6 != std::optional<bool>(true)) links.emplace_back(side.interface, side.ipv4);
    });
    engine->configure(links, true);
  }

  bool saw(const std::string& status, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return contains(statuses.values(), status); }, timeout);
  }

  // Stops the engine and waits for the completion on the main queue.
  bool stop() {
    bool done = false;
    engine->stop([&] { done = true; });
    return platform::MainQueue::runMainUntil([&] { return done; }, 10s);
  }

  // Runs on the engine's queue (after everything queued before).
  std::filesystem::path settingsFolder_;

  void sync() {
    engine->queue()->sync([] {});
  }
  std::thread::id queueThread() {
    std::thread::id id;
    engine->queue()->sync([&] { id = std::this_thread::get_id(); });
    return id;
  }

  // Stops the engine and waits until it is gone, so that nothing calls these callbacks later.
  void shutdown() {
    if (!engine) return;
    EXPECT_TRUE(stop());
    std::weak_ptr<ViewerEngine> gone = engine;
    engine.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
    // Done with the settings before they go.
    for (auto& weak : playbacks.values()) {
      if (auto playback = weak.lock()) playback->flush();
    }
  }
};

// A Host session written in the test: a Host Peer on the Host's end of the cable.
struct TestHost {
  std::shared_ptr<platform::DispatchQueue> queue;
  WiredAddress link;
  std::shared_ptr<Peer> peer;
  Inbox<int> ready;
  Inbox<std::string> closes;
  Inbox<std::pair<Message, Bytes>> messages;
  Inbox<std::uint64_t> received;  // uptime of each message, in order

  TestHost(const NetnsSide& side, bool ipv6) {
    queue = queueIn(side.ns, "test.engine.host");
    // Made on the queue, inside the Host's namespace, so the interface index is found there.
    queue->sync([&] { link = WiredAddress(side.interface, ipv6 ? side.ipv6 : side.ipv4); });
  }
  ~TestHost() {
    queue->sync([&] {
      if (peer) peer->close("Host done.");
      peer.reset();
    });
  }

  // Opens a session to the Viewer's address (ending an earlier one of this Host).
  void connect(const std::string& viewer) {
    queue->sync([&] {
      if (peer) peer->close("Host tries again.");
      peer = Peer::create(CableConnection::create(viewer, Peer::port, link), std::nullopt, true, link, queue);
      peer->onReady = [this] { ready.push(1); };
      peer->onMessage = [this](Message kind, const FrameBuffer& payload) {
        received.push(platform::uptimeNanoseconds());
        messages.push({kind, Bytes(payload.begin(), payload.end())});
      };
      peer->onClose = [this](const std::string& reason) { closes.push(reason); };
      peer->start();
    });
  }
  // Connects until a session is ready, trying again while the Viewer's endpoints are still
  // being made (or made again); false when none became ready in time.
  bool connectUntilReady(const std::string& viewer, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t closed = closes.size();
      connect(viewer);
      eventually([&] { return ready.size() > 0 || closes.size() > closed; }, timeout);
      if (ready.size() > 0) return true;
      std::this_thread::sleep_for(20ms);  // pacing between attempts, not a wait for an event
    }
    return false;
  }
  void send(Message kind, Bytes payload) {
    queue->sync([&] { peer->send(kind, payload); });
  }
  // The payloads of one kind received so far, in order.
  std::vector<Bytes> payloads(Message kind) {
    std::vector<Bytes> out;
    for (auto& [k, payload] : messages.values()) {
      if (k == kind) out.push_back(payload);
    }
    return out;
  }
  // Waits until count messages of kind arrived.
  bool waitFor(Message kind, std::size_t count, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return payloads(kind).size() >= count; }, timeout);
  }
  // Keeps the Host's queue busy until the returned function is called: the Host then sends
  // nothing at all (not even its heartbeat), as a Host that went to sleep.
  std::function<void()> freeze() {
    auto gate = std::make_shared<Inbox<int>>();
    queue->async([gate] { gate->waitFor(1, 60s); });
    return [gate] { gate->push(1); };
  }
};

// Tile packets of a small picture that changes with every frame, made by the Host's encoder.
class TestPictures {
 public:
  TestPictures(int width, int height) : width_(width), height_(height), pixels_(std::size_t(width) * height * 4) {}

  // The packet of frame id: every tile the first time, the changed tiles after that.
  Bytes packet(std::uint64_t id) {
    for (std::size_t i = 0; i < pixels_.size(); ++i) {
      pixels_[i] = static_cast<std::uint8_t>((i * 7 + id * 13 + (i / (std::size_t(width_) * 4)) * 3) & 0xFF);
    }
    auto encoded = encoder_.encode(pixels_.data(), std::size_t(width_) * 4, width_, height_, id, false, 0, false);
    return encoded ? encoded->packet : Bytes{};
  }
  const Bytes& pixels() const { return pixels_; }

 private:
  int width_;
  int height_;
  Bytes pixels_;
  TileEncoder encoder_;
};

}  // namespace olvani::testing
