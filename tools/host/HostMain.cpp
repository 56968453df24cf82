// olvani-host: a test Host that finds a Viewer on a cable link, pairs with it and streams
// pictures to it, printing what the session measures once a second.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "shared/diagnostics/MeasurementText.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/CableDiscoveryBrowser.h"
#include "shared/link/LocalAddress.h"
#include "tools/host/HostMeasurements.h"
#include "tools/host/HostOptions.h"
#include "tools/host/HostStreamer.h"
#include "tools/host/StreamStatistics.h"

namespace olvani::host {
namespace {

using platform::DispatchQueue;
using namespace std::chrono_literals;

// Set by the signal handlers and read by the main thread. A handler may not lock a mutex or notify
// a condition variable, so it sets this flag and the waiting code polls it.
std::atomic<bool> interrupted{false};

void say(const std::string& line) {
  // Flushed after each line, because stdout is buffered in larger pieces when it goes to a pipe or
  // a file and the live figures would come late.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The cable links to look on: the link-local addresses of the named interface, or of every
// interface that looks like a cable.
std::vector<WiredAddress> cableLinks(const std::optional<std::string>& interface) {
  // A name only narrows the candidates: an interface that cableCandidates leaves out gives an
  // empty list even when it is asked for.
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
  // Guards the fields below. They are changed through update, which also wakes the main thread.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<DiscoveredViewer> found;
  bool ready = false;
  bool finished = false;
  // Why the latest attempt or session closed; cleared before each new attempt.
  std::optional<std::string> closed;

  template <typename F>
  void update(F change) {
    // The change runs with the lock held, so it must be short and must not call update again:
    // std::mutex is not recursive and the thread would block on itself.
    std::lock_guard guard(lock);
    change();
    changed.notify_all();
  }
  // Waits until predicate holds, the deadline passes or the user interrupts.
  template <typename P>
  bool waitUntil(std::chrono::steady_clock::time_point deadline, P predicate) {
    std::unique_lock guard(lock);
    // The predicate is tested first, so a result that is already there counts even after an
    // interrupt or a passed deadline. It runs with the lock held and must not call update.
    while (!predicate()) {
      if (interrupted || std::chrono::steady_clock::now() >= deadline) return false;
      // Waits in slices of 100 ms because a signal sets only the flag and wakes nobody; an
      // interrupt is noticed at the next slice. The deadline is only compared, never added to, so
      // time_point::max() can stand for no deadline.
      changed.wait_for(guard, 100ms);
    }
    return true;
  }
};

// The reverse of FrameEncoder::kindNamed, used for the recording's metadata. A new kind needs its
// name in both.
std::string encoderName(FrameEncoder::Kind kind) {
  switch (kind) {
    case FrameEncoder::Kind::cpu:
      return "cpu";
    case FrameEncoder::Kind::block:
      return "block";
    case FrameEncoder::Kind::bc7:
      return "bc7";
    case FrameEncoder::Kind::bc1:
      return "bc1";
  }
  return "";
}

// Starts the live figures and the measurements the options ask for, as the session becomes ready.
void startMeasurements(HostMeasurements& measurements, const HostOptions& options, const Peer& peer,
                       const DiscoveredViewer& viewer, std::uint64_t now) {
  // The live figures, the recording and the frozen-activity measurement share one start time, so
  // their periods can be compared.
  measurements.startLive(now);
  if (options.record) {
    const std::string source = options.pictures.empty() ? "synthetic desktop " + std::to_string(options.width) + "x" +
                                                              std::to_string(options.height)
                                                        : "pictures from " + options.pictures;
    measurements.record(now, {{"activity", "Test Host stream"},
                              {"source", source},
                              {"encoder", encoderName(options.encoder)},
                              {"offered rate", fixed(options.stream.rate, 0) + " pictures/s"},
                              {"Viewer panel", peer.panel.description()},
                              {"cable link", viewer.link.interface}});
  }
  if (options.frozen) {
    // Seconds become nanoseconds: 10 s gives 10'000'000'000, which does not fit in 32 bits.
    measurements.measureFrozen(now, static_cast<std::uint64_t>(options.frozen->count()) * 1'000'000'000);
  }
}

// The order matters: a closed session outranks an interrupt, which outranks the frame count. If
// none of them holds, the wait in run can only have ended at its time limit.
std::string stopReason(const std::optional<std::string>& failure, bool finished) {
  if (failure) return "The session ended: " + *failure;
  if (interrupted) return "Interrupted.";
  if (finished) return "Every requested frame was acknowledged.";
  return "The time asked for passed.";
}

// Writes the recording's report as text and JSON into the output folder and prints it, and
// prints the frozen-activity report; false when a report could not be written.
bool reportMeasurements(const HostOptions& options, const std::optional<PerformanceRecordingReport>& recording,
                        const std::optional<ScrollingReport>& frozen) {
  bool written = true;
  if (options.record && !recording) say("No performance report: the session ended as the recording began.");
  if (recording) {
    const std::string text = recording->text();
    say(text);
    // Whole seconds since the epoch, so recordings that start in different seconds get different
    // file names.
    const auto stamp = std::chrono::floor<std::chrono::seconds>(recording->startedAt).time_since_epoch().count();
    const std::string base = options.output + "/olvani-performance-" + std::to_string(stamp);
    try {
      const Bytes json = recording->jsonData();
      std::ofstream jsonFile(base + ".json", std::ios::binary);
      jsonFile.write(reinterpret_cast<const char*>(json.data()), static_cast<std::streamsize>(json.size()));
      jsonFile.close();
      std::ofstream textFile(base + ".txt", std::ios::binary);
      textFile << text << "\n";
      textFile.close();
      // These streams do not throw by themselves. A failed open, write or close leaves its mark in
      // the stream's state, so one test after both closes covers them all.
      if (!jsonFile || !textFile) throw CorvelError(std::strerror(errno));
      say("Performance report written to " + base + ".json and " + base + ".txt.");
    } catch (const std::exception& error) {
      std::cerr << "The performance report could not be written to " << base << ": " << error.what() << "\n";
      // The function goes on, so the frozen-activity report is still printed; run then returns 1.
      written = false;
    }
  }
  if (options.frozen) {
    say(frozen ? frozen->text()
               : "No frozen-activity report: the stream ended before its " + std::to_string(options.frozen->count()) +
                     " seconds passed.");
  }
  return written;
}

// Runs one session from the search to the reports and returns the exit status. The browser, the
// streamer and the ticker work on one queue, while this thread waits on outcome. The callbacks
// hold references to the locals here, so the streamer is stopped on the queue before run returns.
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
    // Made before the search, so that a source or an encoder that cannot be set up ends the run at
    // once and not after a Viewer was found.
    source = options.makeSource();
    encoder = FrameEncoder::make(options.encoder);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }

  auto queue = DispatchQueue::create("olvani.host");
  Outcome outcome;
  // One deadline covers both the search and the repeated attempts to open a session.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::shared_ptr<CableDiscoveryBrowser> browser;
  queue->sync([&] {
    browser = CableDiscoveryBrowser::create(queue);
    // The handlers are set before update passes the links, so a Viewer that answers quickly is not
    // missed.
    browser->onFound = [&](DiscoveredViewer viewer) {
      outcome.update([&] {
        // The first Viewer found is kept; later ones are ignored.
        if (!outcome.found) outcome.found = viewer;
      });
    };
    browser->onError = [](std::string text) { std::cerr << text << "\n"; };
    browser->update(links);
  });
  const bool found = outcome.waitUntil(deadline, [&] { return outcome.found.has_value(); });
  queue->sync([&] { browser->stop(); });
  if (!found) {
    // 130 is the shell's convention for SIGINT, 128 + 2. SIGTERM sets the same flag and so ends
    // with the same status.
    if (interrupted) return 130;
    std::cerr << "No Viewer answered on " << describe(links) << " within " << options.timeout.count() << " s.\n";
    return 1;
  }
  const DiscoveredViewer viewer = *outcome.found;
  say("Viewer found at " + viewer.address + " on " + viewer.link.interface + ".");

  StreamStatistics statistics;
  // The measurements keep the bare pointer. Since source is declared earlier it is destroyed
  // later, so the pointer stays valid for as long as they live.
  HostMeasurements measurements(source.get());
  std::uint64_t startedAt = 0;
  std::shared_ptr<platform::DispatchTimer> ticker;
  StreamEvents events;
  events.ready = [&](const Peer& peer) {
    say("Session ready: panel " + peer.panel.description() + (peer.lossless ? ", lossless" : "") +
        (peer.pieces ? ", pieces" : "") + (peer.mixes ? ", mixes" : "") + ".");
    // Stays 0 until the session is ready; the summary's length is counted from here, without the
    // time spent searching.
    startedAt = platform::uptimeNanoseconds();
    startMeasurements(measurements, options, peer, viewer, startedAt);
    // The ticker runs on the same queue as the stream's events, which is why the measurements need
    // no lock.
    ticker = platform::DispatchTimer::create(queue, [&] { say(measurements.liveLine(platform::uptimeNanoseconds())); });
    ticker->schedule(1s, 1s);
    // Comes last, so the main thread goes on only when the measurements and the ticker exist.
    outcome.update([&] { outcome.ready = true; });
  };
  events.encoded = [&](std::uint64_t id, const PictureTimes& times, const std::optional<Bytes>& packet) {
    measurements.encoded(id, times, packet);
  };
  events.sent = [&](std::uint64_t, std::size_t bytes, std::uint64_t) { statistics.sent(bytes); };
  events.acknowledged = [&](const FrameAcknowledgement& ack, std::uint64_t sentAt, std::uint64_t receivedAt) {
    statistics.acknowledged(ack, sentAt, receivedAt);
    measurements.acknowledged(ack, sentAt, receivedAt);
  };
  events.usage = [](const SystemUsage& usage) { say("Viewer: " + usage.summary()); };
  events.finished = [&] { outcome.update([&] { outcome.finished = true; }); };
  events.closed = [&](const std::string& reason, bool) {
    // A session can close before it was ready, and then there is no ticker.
    if (ticker) ticker->cancel();
    outcome.update([&] { outcome.closed = reason; });
  };

  // A Viewer renews its listener now and then while it waits: a refused attempt is repeated
  // until the time allowed for finding it has passed.
  std::shared_ptr<HostStreamer> streamer;
  for (;;) {
    // Without this the wait below would return at once with the reason of the attempt before.
    outcome.update([&] { outcome.closed.reset(); });
    queue->sync([&] {
      streamer = HostStreamer::create(queue, source, encoder, options.stream, events);
      streamer->start(viewer.address, viewer.link);
    });
    // An attempt under way is not cut short by the deadline, which is looked at only once the
    // attempt is over. With a timeout of 10 s, an attempt refused after 9.9 s is followed by one
    // more.
    outcome.waitUntil(std::chrono::steady_clock::time_point::max(),
                      [&] { return outcome.ready || outcome.closed.has_value(); });
    if (outcome.ready || interrupted || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  if (!outcome.ready) {
    queue->sync([&] { streamer->stop("Host stopped."); });
    // No reason is stored when the wait ended through an interrupt, hence the fallback text.
    std::cerr << "The Viewer at " << viewer.address
              << " did not take the session: " << outcome.closed.value_or("interrupted") << "\n";
    return interrupted ? 130 : 1;
  }

  const auto forever = std::chrono::steady_clock::time_point::max();
  const auto length = options.runLength();
  // The time asked for starts now, with the session ready. Without one the stream goes on until
  // the frames are done, the session closes or the user interrupts.
  const auto end = length ? std::chrono::steady_clock::now() + *length : forever;
  outcome.waitUntil(end, [&] { return outcome.finished || outcome.closed.has_value(); });
  // Copied before the streamer is stopped below, so only a close that came earlier counts as a
  // failure.
  const std::optional<std::string> failure = outcome.closed;
  std::optional<PerformanceRecordingReport> recording;
  std::optional<ScrollingReport> frozen;
  queue->sync([&] {
    if (ticker) ticker->cancel();
    // Taken with the stream stopped in the same step, so no acknowledgement falls between them.
    const std::uint64_t now = platform::uptimeNanoseconds();
    recording = measurements.finishRecording(now, stopReason(failure, outcome.finished));
    frozen = measurements.finishFrozen(now);
    streamer->stop("Host done.");
  });
  const double seconds = static_cast<double>(platform::uptimeNanoseconds() - startedAt) / 1e9;
  say(statistics.summary(seconds));
  if (!reportMeasurements(options, recording, frozen)) return 1;
  if (failure) {
    std::cerr << "The session ended: " << *failure << "\n";
    return 1;
  }
  // An interrupted stream gets here too, after its summary and reports were printed.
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
  // The parser reads on after --help, so a mistake elsewhere on the line still ends with status 2.
  if (options->help) {
    std::cout << HostOptions::usage();
    return 0;
  }
  // Replaces the default action, which would end the process before the summary and the reports.
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  return run(*options);
}
