// Throughput of whole 16 MiB frames through a Viewer and a Host Peer over loopback TCP, against
// the same frames over a plain TCP connection on the same address in the same run. Both keep at
// most two frames in flight, as the Viewer's engine allows between decoding and acknowledgement.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/support/BenchMain.h"
#include "shared/link/CableListener.h"
#include "shared/link/Peer.h"

namespace {

using olvani::Bytes;
using olvani::Message;
using olvani::Peer;
using olvani::platform::DispatchQueue;

const olvani::WiredAddress loopback("lo", "127.0.0.1");
constexpr std::uint64_t inFlight = 2;

// Counts deliveries from another thread.
struct Counter {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t count = 0;
  void increment() {
    {
      std::lock_guard guard(lock);
      ++count;
    }
    changed.notify_all();
  }
  void waitFor(std::uint64_t target) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return count >= target; });
  }
};

void BM_PeerFrames(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x6d);
  auto viewerQueue = DispatchQueue::create("bench.session.viewer");
  auto hostQueue = DispatchQueue::create("bench.session.host");
  std::shared_ptr<olvani::CableListener> listener;
  std::shared_ptr<Peer> viewer, host;
  Counter ready, delivered;
  viewerQueue->sync([&] {
    listener = olvani::CableListener::create(loopback, 0);
    listener->setNewConnectionHandler([&](std::shared_ptr<olvani::CableConnection> c) {
      viewer = Peer::create(c, std::nullopt, false, loopback, viewerQueue);
      viewer->onMessage = [&](Message, Bytes) { delivered.increment(); };
      viewer->start();
    });
    listener->start(viewerQueue);
  });
  const std::uint16_t port = listener->localPort();
  hostQueue->sync([&] {
    host = Peer::create(olvani::CableConnection::create("127.0.0.1", port, loopback), std::nullopt, true, loopback,
                        hostQueue);
    host->onReady = [&] { ready.increment(); };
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
  state.SetBytesProcessed(state.iterations() * state.range(0));

  hostQueue->sync([&] { host->close("done"); });
  viewerQueue->sync([&] {
    if (viewer) viewer->close("done");
    listener->cancel();
  });
}

// Plain TCP on the same address: a length prefix and the bytes, read whole by another thread.
void BM_TcpFrames(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x6d);
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t size = sizeof address;
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(server, 1) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);

  Counter delivered;
  std::thread reader([&] {
    Bytes buffer(payload.size());
    while (true) {
      std::uint8_t prefix[4];
      if (::recv(accepted, prefix, 4, MSG_WAITALL) != 4) return;
      const std::uint32_t length = olvani::loadBE32(prefix);
      if (length > buffer.size()) return;
      if (::recv(accepted, buffer.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return;
      delivered.increment();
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
  state.SetBytesProcessed(state.iterations() * state.range(0));
  ::shutdown(client, SHUT_RDWR);
  reader.join();
  ::close(client);
  ::close(accepted);
  ::close(server);
}

constexpr std::int64_t mib16 = 16 << 20;
BENCHMARK(BM_PeerFrames)->Arg(mib16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_TcpFrames)->Arg(mib16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

const bool ratios = [] {
  olvani::bench::addRatio("peer-vs-tcp", "BM_PeerFrames/16777216/min_time:2.000/real_time",
                          "BM_TcpFrames/16777216/min_time:2.000/real_time");
  return true;
}();

}  // namespace
