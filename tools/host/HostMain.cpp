// olvani-host: a test Host that finds a Viewer on a cable link, pairs with it and streams
// pictures to it, printing what the session measures once a second.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/Uptime.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/CableDiscoveryBrowser.h"
#include "shared/link/LocalAddress.h"
#include "tools/host/HostOptions.h"
#include "tools/host/HostStreamer.h"
#include "tools/host/StreamStatistics.h"

namespace olvani::host {
namespace {

using platform::DispatchQueue;
using namespace std::chrono_literals;

std::atomic<bool> interrupted{false};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The cable links to look on: the link-local addresses of the named interface, or of every
// interface that looks like a cable.
std::vector<WiredAddress> cableLinks(const std::optional<std::string>& interface) {
  std::vector<WiredAddress> links;
  for (const auto& address : LocalAddress::cableCandidates(LocalAddress::list())) {
    if (!interface || address.interface == *interface) links.emplace_back(address.interface, address.address);
  }
  return links;
}

std::string describe(const std::vector<WiredAddress>& links) {
  std::string text;
  for (const auto& link : links) text += (text.empty() ? "" : ", ") + link.interface + " " + link.address;
  return text;
}

// What the main thread waits for, set from the Host's queue.
struct Outcome {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<DiscoveredViewer> found;
  bool ready = false;
  bool finished = false;
  std::optional<std::string> closed;

  template <typename F>
  void update(F change) {
    std::lock_guard guard(lock);
    change();
    changed.notify_all();
  }
  // Waits until predicate holds, the deadline passes or the user interrupts.
  template <typename P>
  bool waitUntil(std::chrono::steady_clock::time_point deadline, P predicate) {
    std::unique_lock guard(lock);
    while (!predicate()) {
      if (interrupted || std::chrono::steady_clock::now() >= deadline) return false;
      changed.wait_for(guard, 100ms);
    }
    return true;
  }
};

int run(const HostOptions& options) {
  const auto links = cableLinks(options.interface);
  if (links.empty()) {
    std::cerr << (options.interface ? "No link-local address on " + *options.interface + "."
                                    : std::string("No cable link: no interface has only link-local addresses."))
              << "\n";
    return 1;
  }
  std::shared_ptr<PictureSource> source;
  std::shared_ptr<FrameEncoder> encoder;
  try {
    source = options.makeSource();
    encoder = FrameEncoder::make(options.encoder);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }

  auto queue = DispatchQueue::create("olvani.host");
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::shared_ptr<CableDiscoveryBrowser> browser;
  queue->sync([&] {
    browser = CableDiscoveryBrowser::create(queue);
    browser->onFound = [&](DiscoveredViewer viewer) {
      outcome.update([&] {
        if (!outcome.found) outcome.found = viewer;
      });
    };
    browser->onError = [](std::string text) { std::cerr << text << "\n"; };
    browser->update(links);
  });
  const bool found = outcome.waitUntil(deadline, [&] { return outcome.found.has_value(); });
  queue->sync([&] { browser->stop(); });
  if (!found) {
    if (interrupted) return 130;
    std::cerr << "No Viewer answered on " << describe(links) << " within " << options.timeout.count() << " s.\n";
    return 1;
  }
  const DiscoveredViewer viewer = *outcome.found;
  say("Viewer found at " + viewer.address + " on " + viewer.link.interface + ".");

  StreamStatistics statistics;
  std::uint64_t startedAt = 0;
  std::uint64_t lastLine = 0;
  std::shared_ptr<platform::DispatchTimer> ticker;
  StreamEvents events;
  events.ready = [&](const Peer& peer) {
    say("Session ready: panel " + peer.panel.description() + (peer.lossless ? ", lossless" : "") +
        (peer.pieces ? ", pieces" : "") + (peer.mixes ? ", mixes" : "") + ".");
    startedAt = lastLine = platform::uptimeNanoseconds();
    ticker = platform::DispatchTimer::create(queue, [&] {
      const std::uint64_t now = platform::uptimeNanoseconds();
      say(statistics.line(static_cast<double>(now - lastLine) / 1e9));
      lastLine = now;
    });
    ticker->schedule(1s, 1s);
    outcome.update([&] { outcome.ready = true; });
  };
  events.sent = [&](std::uint64_t, std::size_t bytes, std::uint64_t) { statistics.sent(bytes); };
  events.acknowledged = [&](const FrameAcknowledgement& ack, std::uint64_t sentAt, std::uint64_t receivedAt) {
    statistics.acknowledged(ack, sentAt, receivedAt);
  };
  events.usage = [](const SystemUsage& usage) { say("Viewer: " + usage.summary()); };
  events.finished = [&] { outcome.update([&] { outcome.finished = true; }); };
  events.closed = [&](const std::string& reason, bool) {
    if (ticker) ticker->cancel();
    outcome.update([&] { outcome.closed = reason; });
  };

  // A Viewer renews its listener now and then while it waits: a refused attempt is repeated
  // until the time allowed for finding it has passed.
  std::shared_ptr<HostStreamer> streamer;
  for (;;) {
    outcome.update([&] { outcome.closed.reset(); });
    queue->sync([&] {
      streamer = HostStreamer::create(queue, source, encoder, options.stream, events);
      streamer->start(viewer.address, viewer.link);
    });
    outcome.waitUntil(std::chrono::steady_clock::time_point::max(),
                      [&] { return outcome.ready || outcome.closed.has_value(); });
    if (outcome.ready || interrupted || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  if (!outcome.ready) {
    queue->sync([&] { streamer->stop("Host stopped."); });
    std::cerr << "The Viewer at " << viewer.address
              << " did not take the session: " << outcome.closed.value_or("interrupted") << "\n";
    return interrupted ? 130 : 1;
  }

  const auto forever = std::chrono::steady_clock::time_point::max();
  const auto end = options.seconds ? std::chrono::steady_clock::now() + *options.seconds : forever;
  outcome.waitUntil(end, [&] { return outcome.finished || outcome.closed.has_value(); });
  const std::optional<std::string> failure = outcome.closed;
  queue->sync([&] {
    if (ticker) ticker->cancel();
    streamer->stop("Host done.");
  });
  const double seconds = static_cast<double>(platform::uptimeNanoseconds() - startedAt) / 1e9;
  say(statistics.summary(seconds));
  if (failure) {
    std::cerr << "The session ended: " << *failure << "\n";
    return 1;
  }
  return interrupted ? 130 : 0;
}

}  // namespace
}  // namespace olvani::host

int main(int argc, char** argv) {
  using namespace olvani::host;
  std::string error;
  const auto options = HostOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::cerr << error << "\n\n" << HostOptions::usage();
    return 2;
  }
  if (options->help) {
    std::cout << HostOptions::usage();
    return 0;
  }
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  return run(*options);
}
