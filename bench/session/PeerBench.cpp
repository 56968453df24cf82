// Throughput of whole frames through a Viewer and a Host Peer against the same frames over a
// plain TCP connection between the same addresses in the same run: 16 MiB frames and 7.7 MB
// frames (a full 5K exact-tile update with LZ4), over loopback and across the veth pair that
// joins two network namespaces as a cable would (that path needs root; without it its
// benchmarks are skipped with the reason). Both keep at most two frames in flight, as the
// Viewer's engine allows between decoding and acknowledgement. Beside them, one core's seal and
// one core's open of a frame of each size: the stages the session overlaps with the transport.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "bench/session/Deliveries.h"
#include "bench/support/BenchMain.h"
#include "shared/link/CableListener.h"
#include "shared/link/Peer.h"
#include "shared/link/SecureChannel.h"
#include "shared/link/sockets/CableSockets.h"
#include "tests/support/NetnsFixture.h"

namespace {

using olvani::Bytes;
using olvani::Message;
using olvani::Peer;
using olvani::WiredAddress;
using olvani::platform::DispatchQueue;

constexpr std::uint64_t inFlight = 2;

// One end of a path: the network namespace its sockets are made in (empty: this process's
// own), and its cable link.
struct End {
  std::string ns;
  std::string interface;
  std::string address;
};

struct Path {
  End viewer;
  End host;
};

// Moves the calling thread into a network namespace; sockets it makes from then on are there.
bool enter(const std::string& ns) {
  if (ns.empty()) return true;
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// Runs `make` on a thread of its own inside the namespace, so that this thread stays where it is.
int inside(const std::string& ns, const std::function<int()>& make) {
  int result = -1;
  std::thread([&] {
    if (enter(ns)) result = make();
  }).join();
  return result;
}

const Path loopbackPath{{"", "lo", "127.0.0.1"}, {"", "lo", "127.0.0.1"}};

// The namespaces and their veth pair, made once for the program and removed at its end; null
// with the reason where this machine cannot make them.
const Path* vethPath(std::string& why) {
  static std::string problem;
  static std::unique_ptr<olvani::testing::CableNetns> net = olvani::testing::CableNetns::create(false, problem);
  static const Path path = net ? Path{{net->viewer.ns, net->viewer.interface, net->viewer.ipv4},
                                      {net->host.ns, net->host.interface, net->host.ipv4}}
                               : Path{};
  why = problem;
  return net ? &path : nullptr;
}

const Path* pathNamed(const std::string& name, benchmark::State& state) {
  if (name == "loopback") return &loopbackPath;
  std::string why;
  const Path* path = vethPath(why);
  if (!path) state.SkipWithError(why.c_str());
  return path;
}

void peerFrames(benchmark::State& state, const std::string& pathName) {
  const Path* path = pathNamed(pathName, state);
  if (!path) return;
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x6d);
  auto viewerQueue = DispatchQueue::create("bench.session.viewer");
  auto hostQueue = DispatchQueue::create("bench.session.host");
  bool entered = true;
  viewerQueue->sync([&] { entered = enter(path->viewer.ns) && entered; });
  hostQueue->sync([&] { entered = enter(path->host.ns) && entered; });
  if (!entered) {
    state.SkipWithError("cannot enter the namespaces");
    return;
  }
  std::shared_ptr<olvani::CableListener> listener;
  std::shared_ptr<Peer> viewer, host;
  olvani::bench::Deliveries ready, delivered;
  viewerQueue->sync([&] {
    const WiredAddress link(path->viewer.interface, path->viewer.address);
    listener = olvani::CableListener::create(link, 0);
    listener->setNewConnectionHandler([&, link](std::shared_ptr<olvani::CableConnection> c) {
      viewer = Peer::create(c, std::nullopt, false, link, viewerQueue);
      viewer->onMessage = [&](Message, auto) { delivered.add(); };
      viewer->start();
    });
    listener->start(viewerQueue);
  });
  const std::uint16_t port = listener->localPort();
  hostQueue->sync([&] {
    const WiredAddress link(path->host.interface, path->host.address);
    host = Peer::create(olvani::CableConnection::create(path->viewer.address, port, link), std::nullopt, true, link,
                        hostQueue);
    host->onReady = [&] { ready.add(); };
    host->start();
  });
  ready.waitFor(1);

  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (sent >= inFlight) delivered.waitFor(sent - inFlight + 1);
    hostQueue->async([&] { host->send(Message::frame, payload); });
    ++sent;
  }
  delivered.waitFor(sent);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));

  hostQueue->sync([&] { host->close("done"); });
  viewerQueue->sync([&] {
    if (viewer) viewer->close("done");
    listener->cancel();
  });
}

// Plain TCP between the same addresses: a length prefix and the bytes, read whole by another
// thread.
void tcpFrames(benchmark::State& state, const std::string& pathName) {
  const Path* path = pathNamed(pathName, state);
  if (!path) return;
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x6d);
  const End& v = path->viewer;
  const End& h = path->host;
  const int server = inside(v.ns, [&] { return wq_socket_bound(v.interface.c_str(), v.address.c_str(), 0, 1); });
  if (server < 0) {
    state.SkipWithError("listen failed");
    return;
  }
  const auto port = static_cast<std::uint16_t>(wq_socket_local_port(server));
  const int client = inside(h.ns, [&] {
    const int fd = wq_socket_bound(h.interface.c_str(), h.address.c_str(), 0, 0);
    if (fd >= 0 && wq_socket_connect(fd, v.address.c_str(), port) < 0) {
      wq_socket_close(fd);
      return -1;
    }
    return fd;
  });
  // The accept looks the link up by name, so it runs inside the Viewer's namespace too.
  const int accepted = client < 0 ? -1 : inside(v.ns, [&] {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 1000; ++attempt) {
      fd = wq_socket_accept(server, v.interface.c_str(), v.address.c_str());
      if (fd < 0) std::this_thread::yield();
    }
    return fd;
  });
  if (client < 0 || accepted < 0) {
    state.SkipWithError("connect failed");
    return;
  }

  olvani::bench::Deliveries delivered;
  std::thread reader([&] {
    Bytes buffer(payload.size());
    while (true) {
      std::uint8_t prefix[4];
      if (::recv(accepted, prefix, 4, MSG_WAITALL) != 4) return;
      const std::uint32_t length = olvani::loadBE32(prefix);
      if (length > buffer.size()) return;
      if (::recv(accepted, buffer.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return;
      delivered.add();
    }
  });
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (sent >= inFlight) delivered.waitFor(sent - inFlight + 1);
    std::uint8_t prefix[4];
    olvani::storeBE32(prefix, static_cast<std::uint32_t>(payload.size()));
    ::send(client, prefix, 4, MSG_NOSIGNAL);
    for (std::size_t done = 0; done < payload.size();) {
      const ssize_t n = ::send(client, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ++sent;
  }
  delivered.waitFor(sent);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  ::shutdown(client, SHUT_RDWR);
  reader.join();
  for (int fd : {client, accepted, server}) ::close(fd);
}

// One core's share of the session's cipher work on a frame of the same size: sealing it, and
// opening it where it lies, as the two ends do.
void BM_SealFrame(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x6d);
  const Bytes key(32, 0x3c), challenge(64, 0x5a);
  olvani::SecureChannel channel(key, challenge, true);
  const std::uint8_t kind = olvani::rawValue(Message::frame);
  Bytes box(olvani::SecureChannel::boxSize(olvani::ByteView(&kind, 1), payload));
  for (auto _ : state) channel.sealInto(olvani::ByteView(&kind, 1), payload, box);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenFrame(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x6d);
  const Bytes key(32, 0x3c), challenge(64, 0x5a);
  olvani::SecureChannel host(key, challenge, true), viewer(key, challenge, false);
  const std::uint8_t kind = olvani::rawValue(Message::frame);
  Bytes box(olvani::SecureChannel::boxSize(olvani::ByteView(&kind, 1), payload));
  for (auto _ : state) {
    // Each box opens once, in sequence: the next one is sealed outside the measurement.
    state.PauseTiming();
    host.sealInto(olvani::ByteView(&kind, 1), payload, box);
    state.ResumeTiming();
    benchmark::DoNotOptimize(viewer.openInPlace(box).data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t mib16 = 16 << 20;
// A full 5120 x 2880 exact-tile update of a desktop, compressed with LZ4.
constexpr std::int64_t full5KUpdate = 7'700'000;

// Each path and size gives two ratios: against plain TCP alone, and against the slowest of the
// stages a sealed frame passes (plain TCP, one core's seal, one core's open), which is what the
// session could reach with its stages overlapped.
struct Case {
  const char* ratio;
  const char* limitRatio;
  const char* path;
  std::int64_t size;
};
const Case cases[] = {
    {"peer-vs-tcp", "peer-vs-limit-16mb", "loopback", mib16},
    {"peer-vs-tcp-8mb", "peer-vs-limit-8mb", "loopback", full5KUpdate},
    {"peer-vs-tcp-veth", "peer-vs-limit-veth", "veth", mib16},
};

const bool registered = [] {
  for (const std::int64_t size : {mib16, full5KUpdate}) {
    for (auto* stage : {BM_SealFrame, BM_OpenFrame}) {
      benchmark::RegisterBenchmark(stage == BM_SealFrame ? "BM_SealFrame" : "BM_OpenFrame", stage)
          ->Arg(size)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1);
    }
  }
  for (const Case& c : cases) {
    const std::string path = c.path;
    const std::string size = std::to_string(c.size);
    for (const bool peer : {true, false}) {
      const std::string name = std::string(peer ? "BM_PeerFrames/" : "BM_TcpFrames/") + path;
      benchmark::RegisterBenchmark(name.c_str(), peer ? peerFrames : tcpFrames, path)
          ->Arg(c.size)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(2);
    }
    const std::string suffix = "/" + size + "/min_time:2.000/real_time";
    const std::string stageSuffix = "/" + size + "/min_time:1.000/real_time";
    olvani::bench::addRatio(c.ratio, "BM_PeerFrames/" + path + suffix, "BM_TcpFrames/" + path + suffix);
    olvani::bench::addLimitRatio(
        c.limitRatio, "BM_PeerFrames/" + path + suffix,
        {"BM_TcpFrames/" + path + suffix, "BM_SealFrame" + stageSuffix, "BM_OpenFrame" + stageSuffix}, ">=", 0.85);
  }
  return true;
}();

}  // namespace

OLVANI_BENCHMARK_MAIN()
