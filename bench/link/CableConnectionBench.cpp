// Frames through a cable connection over loopback, against the same bytes through the plain
// socket functions: the cost of the reader and writer queues and of the owner's hops.
//
// The ratios are taken with the owner sending each frame from the completion of the last one's
// read, on its own queue, as a session's owner does. Handing each frame to the owner from the
// benchmark's thread and waking that thread again once it arrived costs two more thread wake-ups
// per frame, which no owner pays; that figure stays printed beside.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <semaphore>
#include <thread>

#include "bench/support/BenchMain.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/link/CableConnection.h"
#include "shared/link/CableListener.h"
#include "shared/link/sockets/CableSockets.h"

namespace olvani {
namespace {

using platform::DispatchQueue;

const WiredAddress loopback("lo", "127.0.0.1");

// A connected pair of started connections on one owner queue.
struct ConnectionPair {
  std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("bench.link.owner");
  std::shared_ptr<CableListener> listener;
  std::shared_ptr<CableConnection> client, server;

  ConnectionPair() {
    std::promise<std::shared_ptr<CableConnection>> accepted;
    std::promise<void> ready;
    queue->sync([&] {
      listener = CableListener::create(loopback, 0);
      listener->setNewConnectionHandler([&](std::shared_ptr<CableConnection> c) { accepted.set_value(c); });
      listener->start(queue);
      client = CableConnection::create(loopback.address, listener->localPort(), loopback);
      client->setStateUpdateHandler([&](CableState) { ready.set_value(); });
      client->start(queue);
    });
    ready.get_future().wait();
    server = accepted.get_future().get();
    queue->sync([&] {
      server->start(queue);
      client->setStateUpdateHandler(nullptr);
    });
  }
  ~ConnectionPair() {
    queue->sync([&] {
      client->cancel();
      server->cancel();
      listener->cancel();
    });
  }
};

void BM_ConnectionFrame(benchmark::State& state) {
  ConnectionPair pair;
  auto size = static_cast<std::size_t>(state.range(0));
  Bytes header(4), payload(size, 0x5A);
  storeBE32(header.data(), static_cast<std::uint32_t>(size));
  // The caller hands over a frame of a pool, as a session does with the frames it seals: the
  // block comes back after each write and is lent again, mapped already. A fresh heap copy per
  // frame would be given back to the system and faulted in again every time, which the session
  // never pays.
  auto frames = FrameBufferPool::create();
  for (auto _ : state) {
    // Making the frame is not the connection's cost.
    state.PauseTiming();
    FrameBuffer frame = frames->take(header.size() + size);
    std::copy(header.begin(), header.end(), frame.data());
    std::copy(payload.begin(), payload.end(), frame.data() + header.size());
    state.ResumeTiming();
    std::promise<std::size_t> received;
    pair.queue->async([&] {
      pair.client->send(std::move(frame), nullptr, [](std::optional<SocketError>) {});
      // Read as a session reads: the length, then the body into a buffer of the connection's pool.
      pair.server->receiveFrame(1, CableConnection::maximumExactReceive, [&](CableConnection::FrameRead read) {
        received.set_value(read.kind == CableConnection::FrameRead::Kind::frame ? header.size() + read.body.size() : 0);
      });
    });
    if (received.get_future().get() != header.size() + size) state.SkipWithError("short frame");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (header.size() + size)));
}

// Frames in batches driven by the owner: each read's completion sends the next frame and reads
// it, and the benchmark's thread only starts a batch and waits for its end. Every send hands over
// a copy of one frame made beforehand (copies share its block), so nothing is made while timed.
void BM_ConnectionFrameFromOwner(benchmark::State& state) {
  constexpr std::int64_t batch = 16;
  ConnectionPair pair;
  const auto size = static_cast<std::size_t>(state.range(0));
  auto frames = FrameBufferPool::create();
  const FrameBuffer frame = frames->take(4 + size);
  storeBE32(frame.data(), static_cast<std::uint32_t>(size));
  std::fill(frame.data() + 4, frame.data() + 4 + size, std::uint8_t{0x5A});
  bool whole = true;
  std::promise<void>* batchDone = nullptr;
  std::function<void(std::int64_t)> next = [&](std::int64_t left) {
    pair.client->send(frame, nullptr, [](std::optional<SocketError>) {});
    pair.server->receiveFrame(1, CableConnection::maximumExactReceive, [&, left](CableConnection::FrameRead read) {
      whole = whole && read.kind == CableConnection::FrameRead::Kind::frame && read.body.size() == size;
      if (left > 1 && whole) {
        next(left - 1);
      } else {
        batchDone->set_value();
      }
    });
  };
  while (state.KeepRunningBatch(batch)) {
    std::promise<void> done;
    batchDone = &done;
    pair.queue->async([&] { next(batch); });
    done.get_future().wait();
    if (!whole) {
      state.SkipWithError("short frame");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (4 + size)));
}

void BM_PlainSocketFrame(benchmark::State& state) {
  int listener = wq_socket_bound("lo", "127.0.0.1", 0, 1);
  int client = wq_socket_bound("lo", "127.0.0.1", 0, 0);
  wq_socket_connect(client, "127.0.0.1", static_cast<std::uint16_t>(wq_socket_local_port(listener)));
  int server = -1;
  while (server < 0) server = wq_socket_accept(listener, "lo", "127.0.0.1");
  auto size = static_cast<std::size_t>(state.range(0));
  Bytes header(4, 0), payload(size, 0x5A), buffer(header.size() + size);
  // One writer thread for the whole run, released once per frame, like the connection's writer.
  std::binary_semaphore go(0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (;;) {
      go.acquire();
      if (done) return;
      wq_socket_write(client, header.data(), header.size());
      wq_socket_write(client, payload.data(), payload.size());
    }
  });
  for (auto _ : state) {
    go.release();
    std::size_t got = 0;
    while (got < buffer.size()) {
      ssize_t r = wq_socket_read(server, buffer.data() + got, buffer.size() - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got != buffer.size()) state.SkipWithError("short frame");
  }
  done = true;
  go.release();
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
  for (int fd : {server, client, listener}) wq_socket_close(fd);
}

BENCHMARK(BM_ConnectionFrame)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();
BENCHMARK(BM_ConnectionFrameFromOwner)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();
BENCHMARK(BM_PlainSocketFrame)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();

const bool ratios = [] {
  for (const char* size : {"1024", "65536", "1048576", "8388608"}) {
    bench::addRatio(std::string("connection_vs_plain_socket/") + size,
                    std::string("BM_ConnectionFrameFromOwner/") + size + "/real_time",
                    std::string("BM_PlainSocketFrame/") + size + "/real_time");
  }
  bench::addRatio("connection-vs-socket-1mib", "BM_ConnectionFrameFromOwner/1048576/real_time",
                  "BM_PlainSocketFrame/1048576/real_time", ">=", 0.8);
  bench::addRatio("connection-vs-socket-1mib-from-another-thread", "BM_ConnectionFrame/1048576/real_time",
                  "BM_PlainSocketFrame/1048576/real_time");
  return true;
}();

}  // namespace
}  // namespace olvani

OLVANI_BENCHMARK_MAIN()
