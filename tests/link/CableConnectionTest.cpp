/*
 * Runs CableConnection and CableListener over real loopback sockets. Calls are mostly made on an
 * owner queue through onQueue, which returns once the job has run, and callbacks drop their
 * results into inboxes that the test thread waits on. Raw sockets play the peer where a test needs
 * a reset, a half-sent frame or exact timing. To show that a callback does not come, a test sleeps
 * and then runs an empty job on the queue, so that anything already queued has had its turn. The
 * descriptor tests also change limits of the whole process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/link/CableConnection.h"
#include "shared/link/CableListener.h"
#include "shared/link/SecureChannel.h"
#include "shared/link/sockets/CableSockets.h"
#include "tests/link/LinkTestSupport.h"

namespace olvani {
namespace {

using platform::DispatchQueue;
using testing::eventually;
using testing::Inbox;
using testing::onQueue;

// The three arguments of a receive callback, kept together so that an inbox can hold them. Absent
// data means a refused read, while present but empty data goes with a stream that ended.
struct Received {
  std::optional<Bytes> data;
  bool endOfStream = false;
  std::optional<SocketError> error;
};

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A frame's length field alone, four bytes with the highest first, for announcing more than is
// sent.
Bytes lengthPrefixOf(std::uint32_t length) {
  Bytes bytes(4);
  storeBE32(bytes.data(), length);
  return bytes;
}

// A listener on loopback and an owner queue; accepted connections land in `accepted`.
class CableConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = DispatchQueue::create("test.link.owner");
    onQueue(queue, [&] {
      // Port 0 lets the system pick a free one; clients ask localPort() for it.
      listener = CableListener::create(link, 0);
      // Set before start, since a listener without a handler closes what it accepts.
      listener->setNewConnectionHandler([this](std::shared_ptr<CableConnection> c) { accepted.push(std::move(c)); });
      listener->start(queue);
    });
  }
  void TearDown() override {
    // Connections go before their listener, on the queue that their callbacks use.
    onQueue(queue, [&] {
      for (auto& c : accepted.values()) c->cancel();
      if (listener) listener->cancel();
      listener.reset();
    });
  }

  // An outgoing connection to the listener, started; waits for its first state.
  std::shared_ptr<CableConnection> connect(Inbox<CableState>& states) {
    std::shared_ptr<CableConnection> c;
    onQueue(queue, [&] {
      c = CableConnection::create(link.address, listener->localPort(), link);
      // Keeps a reference to the caller's inbox, which must therefore live until the connection is
      // cancelled.
      c->setStateUpdateHandler([&states](CableState s) { states.push(std::move(s)); });
      c->start(queue);
    });
    // The first state may be a failure as well as ready; the caller has to look.
    EXPECT_TRUE(states.waitFor(1));
    return c;
  }

  // The server side of the next accepted connection, started.
  std::shared_ptr<CableConnection> acceptNext(std::size_t number = 1) {
    // Numbers start at 1 and count everything the fixture has accepted so far, so a test's second
    // connection needs 2.
    EXPECT_TRUE(accepted.waitFor(number));
    auto c = accepted.values()[number - 1];
    // Reads and sends do nothing before start.
    onQueue(queue, [&] { c->start(queue); });
    return c;
  }

  // Returns once the read is issued, not when it completes, so a test can send the data
  // afterwards. `into` must outlive the read.
  void receiveExactly(const std::shared_ptr<CableConnection>& c, std::size_t n, Inbox<Received>& into) {
    onQueue(queue, [&] {
      c->receiveExactly(n, [&into](std::optional<Bytes> d, bool end, std::optional<SocketError> e) {
        into.push({std::move(d), end, std::move(e)});
      });
    });
  }

  WiredAddress link{"lo", "127.0.0.1"};
  std::shared_ptr<DispatchQueue> queue;
  std::shared_ptr<CableListener> listener;
  Inbox<std::shared_ptr<CableConnection>> accepted;
};

TEST_F(CableConnectionTest, ConnectsExchangesChunksAndSeesEndOfStream) {
  Inbox<CableState> states;
  auto client = connect(states);
  ASSERT_TRUE(states.values()[0].isReady());
  auto server = acceptNext();
  EXPECT_EQ(server->remoteAddress(), "127.0.0.1");

  Inbox<CableSendTiming> timings;
  Inbox<std::optional<SocketError>> sent;
  onQueue(queue, [&] {
    // Three chunks, the last one empty, must reach the peer as the five bytes "hello".
    client->send(
        {bytesOf("he"), bytesOf("llo"), Bytes{}}, [&](CableSendTiming t) { timings.push(t); },
        [&](std::optional<SocketError> e) { sent.push(std::move(e)); });
  });
  ASSERT_TRUE(sent.waitFor(1));
  EXPECT_FALSE(sent.values()[0].has_value());
  // Only the completion was waited for, so finding the timing here proves that it came first.
  ASSERT_EQ(timings.size(), 1u);  // delivered before the completion
  EXPECT_GE(timings.values()[0].queueMilliseconds, 0.0);
  EXPECT_GE(timings.values()[0].writeMilliseconds, 0.0);

  Inbox<Received> got;
  receiveExactly(server, 5, got);
  ASSERT_TRUE(got.waitFor(1));
  EXPECT_EQ(got.values()[0].data, bytesOf("hello"));
  EXPECT_FALSE(got.values()[0].endOfStream);

  onQueue(queue, [&] { client->cancel(); });
  Inbox<Received> end;
  onQueue(queue, [&] {
    server->receive(100, [&](std::optional<Bytes> d, bool e, std::optional<SocketError> err) {
      end.push({std::move(d), e, std::move(err)});
    });
  });
  ASSERT_TRUE(end.waitFor(1));
  // A stream that ended in order gives empty data and the flag, neither absent data nor an error.
  EXPECT_EQ(end.values()[0].data, Bytes{});
  EXPECT_TRUE(end.values()[0].endOfStream);
  EXPECT_FALSE(end.values()[0].error);
}

TEST_F(CableConnectionTest, ReceiveExactlyGivesWhatArrivedBeforeTheStreamEnded) {
  struct Case {
    std::string sent;
  };
  for (const Case& c : {Case{"abc"}, Case{""}}) {
    // Counted before connecting, because the listener may accept before the next line runs.
    std::size_t number = accepted.size() + 1;
    int raw = wq_socket_bound("lo", "127.0.0.1", 0, 0);
    ASSERT_GE(raw, 0);
    ASSERT_EQ(wq_socket_connect(raw, "127.0.0.1", listener->localPort()), 0);
    auto server = acceptNext(number);
    ASSERT_EQ(wq_socket_write(raw, c.sent.data(), c.sent.size()), 0);
    // Closing ends the stream with at most three of the eight requested bytes sent. The read
    // completes with those, and for the empty case with no bytes at all.
    close(raw);
    Inbox<Received> got;
    receiveExactly(server, 8, got);
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_EQ(got.values()[0].data, bytesOf(c.sent));
    EXPECT_TRUE(got.values()[0].endOfStream);
    EXPECT_FALSE(got.values()[0].error);
  }
}

TEST_F(CableConnectionTest, RefusesOutOfRangeAndConcurrentReadsAtOnce) {
  Inbox<CableState> states;
  auto client = connect(states);
  auto server = acceptNext();
  struct Case {
    bool exactly;
    std::size_t length;
    const char* message;
  };
  const Case cases[] = {
      {false, 0, "Invalid or concurrent socket read."},
      {false, 1'048'577, "Invalid or concurrent socket read."},
      {true, 0, "Invalid or concurrent exact socket read."},
      {true, 66'387'997, "Invalid or concurrent exact socket read."},
  };
  for (const auto& c : cases) {
    // The callback writes to this local. That works because a refusal is delivered before the call
    // returns, which is checked below while still on the queue.
    std::optional<std::string> refusal;
    onQueue(queue, [&] {
      auto done = [&](std::optional<Bytes> d, bool end, std::optional<SocketError> e) {
        EXPECT_FALSE(d);
        EXPECT_FALSE(end);
        refusal = e ? e->message() : "no error";
      };
      c.exactly ? server->receiveExactly(c.length, done) : server->receive(c.length, done);
      EXPECT_TRUE(refusal.has_value()) << "answered inside the call";
    });
    EXPECT_EQ(refusal, c.message) << c.length;
  }

  // A second read while one is in flight is refused; the first one completes normally.
  Inbox<Received> first;
  // Nothing has been sent yet, so this read stays in flight while the next one is tried.
  receiveExactly(server, 2, first);
  std::optional<std::string> refusal;
  onQueue(queue, [&] {
    server->receive(1, [&](std::optional<Bytes>, bool, std::optional<SocketError> e) { refusal = e->message(); });
  });
  EXPECT_EQ(refusal, "Invalid or concurrent socket read.");
  onQueue(queue, [&] { client->send(bytesOf("ok"), [](std::optional<SocketError>) {}); });
  ASSERT_TRUE(first.waitFor(1));
  EXPECT_EQ(first.values()[0].data, bytesOf("ok"));
}

TEST_F(CableConnectionTest, LargestAndSmallestExactReadsAreAccepted) {
  Inbox<CableState> states;
  auto client = connect(states);
  auto server = acceptNext();
  for (std::size_t n : {std::size_t{1}, CableConnection::maximumExactReceive}) {
    Inbox<Received> got;
    // The read is waiting before the payload is sent, so the bytes are drained as they are written
    // and need not fit into the socket buffers.
    receiveExactly(server, n, got);
    Bytes payload(n, 0x5A);
    onQueue(queue, [&] { client->send(payload, [](std::optional<SocketError>) {}); });
    // The larger size may be tens of megabytes, hence the longer wait.
    ASSERT_TRUE(got.waitFor(1, std::chrono::seconds(30)));
    ASSERT_TRUE(got.values()[0].data);
    EXPECT_EQ(got.values()[0].data->size(), n);
    EXPECT_FALSE(got.values()[0].endOfStream);
  }
}

TEST_F(CableConnectionTest, NoCallbackRunsAfterCancel) {
  Inbox<CableState> states;
  auto client = connect(states);
  auto server = acceptNext();
  std::atomic<int> calls{0};
  // A read blocked on the reader queue, a large send in flight, then cancel on the same turn.
  onQueue(queue, [&] {
    server->receiveExactly(10, [&](std::optional<Bytes>, bool, std::optional<SocketError>) { ++calls; });
    // The client does not read, so the 8 MiB are still on their way when cancel comes.
    server->send(
        {Bytes(8 << 20, 1)}, [&](CableSendTiming) { ++calls; }, [&](std::optional<SocketError>) { ++calls; });
    server->cancel();
    server->cancel();  // a second cancel does nothing
    // After cancel, new calls drop their callbacks instead of reporting an error.
    server->send(bytesOf("late"), [&](std::optional<SocketError>) { ++calls; });
    server->receive(1, [&](std::optional<Bytes>, bool, std::optional<SocketError>) { ++calls; });
  });
  // A pending ready of an accepted connection is silenced too.
  int raw = wq_socket_bound("lo", "127.0.0.1", 0, 0);
  ASSERT_EQ(wq_socket_connect(raw, "127.0.0.1", listener->localPort()), 0);
  // The first accepted connection is the server above; this is the raw client's.
  ASSERT_TRUE(accepted.waitFor(2));
  auto pending = accepted.values()[1];
  onQueue(queue, [&] {
    pending->setStateUpdateHandler([&](CableState) { ++calls; });
    pending->start(queue);
    pending->cancel();
  });
  close(raw);
  onQueue(queue, [&] { client->cancel(); });
  // Time for a stray callback from the reader or writer to reach the owner queue; the empty job
  // then lets it run before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  onQueue(queue, [] {});
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(CableConnectionTest, AcceptedConnectionReportsReadyOnceAfterStart) {
  Inbox<CableState> states;
  auto client = connect(states);
  ASSERT_TRUE(accepted.waitFor(1));
  // Taken from the inbox directly, since acceptNext would start it before the state handler is
  // set.
  auto server = accepted.values()[0];
  Inbox<CableState> serverStates;
  bool insideStart = false;
  onQueue(queue, [&] {
    server->setStateUpdateHandler([&](CableState s) { serverStates.push(std::move(s)); });
    server->start(queue);
    server->start(queue);  // a second start does nothing
    // Ready must come on a later turn, even though an accepted connection is connected from the
    // outset.
    insideStart = serverStates.size() > 0;
  });
  EXPECT_FALSE(insideStart);
  ASSERT_TRUE(serverStates.waitFor(1));
  // Room for a second ready, which the repeated start might have caused.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  onQueue(queue, [] {});
  EXPECT_EQ(serverStates.size(), 1u);
  EXPECT_TRUE(serverStates.values()[0].isReady());
}

TEST_F(CableConnectionTest, OutgoingFailuresNameTheStep) {
  struct Case {
    WiredAddress link;
    std::string host;
    std::string prefix;
    int code;
  };
  int closedPort;
  {
    // Asks the system for a free port, notes it and closes the socket, so that connecting to it is
    // refused.
    int probe = wq_socket_bound("lo", "127.0.0.1", 0, 1);
    closedPort = wq_socket_local_port(probe);
    close(probe);
  }
  // The rows fail in turn at finding the interface, at reaching a port where nobody listens, and
  // at an IPv6 host over an IPv4 link. Codes are negated errno values.
  const Case cases[] = {
      {WiredAddress("wq_no_iface", "127.0.0.1", 0), "127.0.0.1", "Bind wq_no_iface \u2014 127.0.0.1: ", -ENXIO},
      {WiredAddress("lo", "127.0.0.1"), "127.0.0.1", "Connect to 127.0.0.1: ", -ECONNREFUSED},
      {WiredAddress("lo", "127.0.0.1"), "::1", "Connect to ::1: ", -EAFNOSUPPORT},
  };
  for (const auto& c : cases) {
    Inbox<CableState> states;
    std::shared_ptr<CableConnection> connection;
    onQueue(queue, [&] {
      connection = CableConnection::create(c.host, static_cast<std::uint16_t>(closedPort), c.link);
      connection->setStateUpdateHandler([&](CableState s) { states.push(std::move(s)); });
      connection->start(queue);
      // A failure that is known at once is still delivered on a later turn, so the owner can
      // finish its setup first.
      EXPECT_EQ(states.size(), 0u) << "never inside start";
    });
    ASSERT_TRUE(states.waitFor(1));
    auto state = states.values()[0];
    ASSERT_FALSE(state.isReady());
    EXPECT_EQ(state.error()->code(), c.code);
    // Tests for a prefix: the text after the step and address comes from the system.
    EXPECT_EQ(state.error()->message().rfind(c.prefix, 0), 0u) << state.error()->message();
    onQueue(queue, [&] { connection->cancel(); });
  }
}

TEST_F(CableConnectionTest, FailedWriteFailsEveryLaterSendWithTheSameError) {
  int raw = wq_socket_bound("lo", "127.0.0.1", 0, 0);
  ASSERT_EQ(wq_socket_connect(raw, "127.0.0.1", listener->localPort()), 0);
  auto server = acceptNext();
  // Lingering for zero seconds makes close send a reset instead of an orderly end of stream.
  linger hard{1, 0};
  setsockopt(raw, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(raw);  // the peer resets the connection
  // Lets the reset arrive before the first write, so that the write meets it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Inbox<std::optional<SocketError>> results;
  onQueue(queue, [&] {
    for (int i = 0; i < 3; ++i) {
      // The timing callback may be null. All three sends are queued in one turn, so the later two
      // are already waiting when the first one fails.
      server->send({Bytes(64 * 1024, 7)}, nullptr, [&](std::optional<SocketError> e) { results.push(std::move(e)); });
    }
  });
  ASSERT_TRUE(results.waitFor(3));
  auto values = results.values();
  ASSERT_TRUE(values[0]);
  EXPECT_EQ(values[0]->message().rfind("Send on lo: ", 0), 0u);
  for (const auto& v : values) {
    ASSERT_TRUE(v);
    // Without the poisoning a later write would report a different error (broken pipe).
    EXPECT_EQ(v->code(), values[0]->code());
  }
}

TEST_F(CableConnectionTest, SendAndReceiveBeforeStartDoNothing) {
  Inbox<CableState> states;
  auto client = connect(states);
  ASSERT_TRUE(accepted.waitFor(1));
  auto server = accepted.values()[0];
  int calls = 0;
  // The connection is accepted but not started. Both calls are dropped without a callback, not
  // even one with an error.
  onQueue(queue, [&] {
    server->send(bytesOf("x"), [&](std::optional<SocketError>) { ++calls; });
    server->receive(1, [&](std::optional<Bytes>, bool, std::optional<SocketError>) { ++calls; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  onQueue(queue, [] {});
  EXPECT_EQ(calls, 0);
}

TEST_F(CableConnectionTest, RepeatedConnectAndCancelLeavesNoDescriptorsOrThreads) {
  // Warm up the process-wide pieces (reactor, timers) before taking the baseline.
  {
    Inbox<CableState> states;
    auto client = connect(states);
    auto server = acceptNext();
    onQueue(queue, [&] {
      client->cancel();
      server->cancel();
    });
  }
  std::size_t threadBaseline = 0;
  int fdBaseline = 0;
  ASSERT_TRUE(eventually([&] {
    threadBaseline = DispatchQueue::liveThreads();
    fdBaseline = testing::openDescriptors();
    return true;
  }));
  for (int cycle = 0; cycle < 50; ++cycle) {
    Inbox<CableState> states;
    auto client = connect(states);
    // The warm-up took number 1 and the inbox keeps its entries, so cycle 0 waits for the second
    // connection.
    auto server = acceptNext(static_cast<std::size_t>(cycle) + 2);
    Inbox<Received> got;
    // Five of the fifty cycles leave a read blocked. Its callback refers to `got`, which dies with
    // the cycle, so this relies on cancel silencing it.
    if (cycle % 10 == 0) receiveExactly(server, 4, got);  // cancelled while blocked in a read
    onQueue(queue, [&] {
      client->cancel();
      server->cancel();
    });
  }
  onQueue(queue, [&] {
    for (auto& c : accepted.values()) c->cancel();
  });
  // The inbox shares ownership of the connections. Until it lets go, they could hold on to what is
  // about to be counted.
  accepted.clear();
  // Cancel returns before the descriptors and threads are gone, so both counts are polled. At or
  // below the baseline is enough.
  EXPECT_TRUE(eventually([&] { return testing::openDescriptors() <= fdBaseline; }))
      << testing::openDescriptors() << " open, " << fdBaseline << " before";
  EXPECT_TRUE(eventually([&] { return DispatchQueue::liveThreads() <= threadBaseline; }))
      << DispatchQueue::liveThreads() << " threads, " << threadBaseline << " before";
}

TEST(CableListener, CancelBeforeStartCompletesInsideAndOnlyOnce) {
  auto listener = CableListener::create(WiredAddress("lo", "127.0.0.1"), 0);
  int completions = 0;
  // Without a start there is no queue to complete on, so the completion runs inside the call.
  listener->cancel([&] { ++completions; });
  EXPECT_EQ(completions, 1);
  listener->cancel([&] { ++completions; });
  // A completion passed to a second cancel is dropped, not run again.
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(listener->localPort(), 0);
}

TEST(CableListener, StartedListenerCompletesCancelOnItsQueue) {
  auto queue = DispatchQueue::create("test.link.listener");
  auto listener = CableListener::create(WiredAddress("lo", "127.0.0.1"), 0);
  Inbox<bool> completions;
  std::optional<bool> readyInside;
  onQueue(queue, [&] {
    int states = 0;
    listener->setStateUpdateHandler([&](CableState s) { states += s.isReady(); });
    listener->start(queue);
    // A listener reports ready inside start, unlike a connection, which reports it on a later
    // turn.
    readyInside = states == 1;
  });
  EXPECT_EQ(readyInside, true);
  // Read before the cancel, after which a listener may report port 0.
  std::uint16_t port = listener->localPort();
  // Called from the test thread, yet the completion must run on the listener's queue.
  listener->cancel([&] { completions.push(queue->isCurrent()); });
  // Would add a false to the list if it ran, and the comparison below would fail.
  listener->cancel([&] { completions.push(false); });
  ASSERT_TRUE(completions.waitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(completions.values(), std::vector<bool>{true});
  // The port is free again: the descriptor was closed.
  EXPECT_NO_THROW(CableListener::create(WiredAddress("lo", "127.0.0.1"), port));
}

TEST(CableListener, WithoutAHandlerClosesWhatItAccepts) {
  auto queue = DispatchQueue::create("test.link.listener");
  auto listener = CableListener::create(WiredAddress("lo", "127.0.0.1"), 0);
  onQueue(queue, [&] { listener->start(queue); });
  int raw = wq_socket_bound("lo", "127.0.0.1", 0, 0);
  ASSERT_EQ(wq_socket_connect(raw, "127.0.0.1", listener->localPort()), 0);
  char byte;
  // Zero means end of stream: the connection was accepted and closed without a byte.
  EXPECT_EQ(wq_socket_read(raw, &byte, 1), 0);
  close(raw);
  listener->cancel();
}

TEST(CableListener, AcceptsEveryConnectionOfABurst) {
  auto queue = DispatchQueue::create("test.link.listener");
  auto listener = CableListener::create(WiredAddress("lo", "127.0.0.1"), 0);
  Inbox<std::shared_ptr<CableConnection>> accepted;
  onQueue(queue, [&] {
    listener->setNewConnectionHandler([&](std::shared_ptr<CableConnection> c) { accepted.push(std::move(c)); });
    listener->start(queue);
  });
  // More connections than one readiness event takes.
  std::vector<int> raws;
  // Twelve clients at eight accepts an event, so the last four depend on the event firing again
  // for connections that were waiting before.
  for (int i = 0; i < CableListener::acceptsPerEvent + 4; ++i) {
    int raw = wq_socket_bound("lo", "127.0.0.1", 0, 0);
    ASSERT_EQ(wq_socket_connect(raw, "127.0.0.1", listener->localPort()), 0);
    raws.push_back(raw);
  }
  EXPECT_TRUE(accepted.waitFor(raws.size()));
  onQueue(queue, [&] {
    for (auto& c : accepted.values()) c->cancel();
  });
  for (int raw : raws) close(raw);
  listener->cancel();
}

// The listener's own descriptor, found by its port among the process's descriptors.
int listeningDescriptor(std::uint16_t port) {
  // Numbers that are not open sockets fail getsockopt and are passed over, as are sockets that do
  // not listen. The result is -1 if nothing matches below 1024.
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    if (wq_socket_local_port(fd) == port) return fd;
  }
  return -1;
}

TEST(CableListener, OneEventAcceptsEightAndTheNextTheNinth) {
  auto queue = DispatchQueue::create("test.link.listener");
  auto listener = CableListener::create(WiredAddress("lo", "127.0.0.1"), 0);
  // The backlog of 4 holds five finished handshakes; room for nine lets them all wait at once.
  const int fd = listeningDescriptor(listener->localPort());
  // The descriptor is there before start, because create already binds the port and listens on it.
  ASSERT_GE(fd, 0);
  // Calling listen again on a listening socket just changes its backlog.
  ASSERT_EQ(::listen(fd, 16), 0);
  std::vector<int> raws;
  // All nine connect before the listener starts: the system completes the handshakes by itself and
  // keeps the connections waiting.
  for (int i = 0; i < CableListener::acceptsPerEvent + 1; ++i) {
    int raw = wq_socket_bound("lo", "127.0.0.1", 0, 0);
    ASSERT_EQ(wq_socket_connect(raw, "127.0.0.1", listener->localPort()), 0);
    raws.push_back(raw);
  }
  // A job queued from the first accept runs after that event and before the next one.
  std::string order;
  Inbox<std::shared_ptr<CableConnection>> accepted;
  onQueue(queue, [&] {
    listener->setNewConnectionHandler([&](std::shared_ptr<CableConnection> c) {
      // The string is empty at the first accept alone, so a single mark is queued. It lands after
      // the eight accepts of that event and before the ninth.
      if (order.empty()) queue->async([&] { order += '|'; });
      order += 'c';
      accepted.push(std::move(c));
    });
    listener->start(queue);
  });
  ASSERT_TRUE(accepted.waitFor(raws.size()));
  // `order` is touched on the queue alone and so needs no lock; the check runs there too.
  onQueue(queue, [&] {
    EXPECT_EQ(order, "cccccccc|c");
    for (auto& c : accepted.values()) c->cancel();
  });
  for (int raw : raws) close(raw);
  listener->cancel();
}

// Lowers the process's descriptor limit and fills it but for `spare` descriptors, so that accept
// fails with EMFILE once those are taken. A descriptor that another thread closes afterwards
// would let an accept through: each test that uses it is a suite of its own, so that no earlier
// test of the same process still closes descriptors on its queues.
class DescriptorsExhausted {
 public:
  // Closes `spare` fillers again at the end, so exactly that many descriptors can still be opened.
  explicit DescriptorsExhausted(std::size_t spare = 0) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Lowers the soft limit alone, which may be raised back without privileges. A margin of 32
    // keeps the number of fillers small.
    lowered.rlim_cur = static_cast<rlim_t>(testing::openDescriptors() + 32);
    setrlimit(RLIMIT_NOFILE, &lowered);
    // dup takes the lowest free number, so gaps below the limit are filled too. The loop ends when
    // dup fails.
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) fillers_.push_back(fd);
    for (; spare > 0 && !fillers_.empty(); --spare) {
      close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~DescriptorsExhausted() { release(); }
  // Frees the descriptors and restores the limit. A test may call it early; the destructor then
  // finds no fillers and sets the same limit again.
  void release() {
    for (int fd : fillers_) close(fd);
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

// A started listener on loopback that collects what it accepts and the failures it reports,
// and raw client sockets to connect to it.
class ListenerShortOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    onQueue(queue_, [&] {
      listener_->setStateUpdateHandler([&](CableState s) {
        // Ready is left out, so the inbox holds failures alone and its size is their number.
        if (!s.isReady()) failures_.push(s.error()->message());
      });
      listener_->setNewConnectionHandler([&](std::shared_ptr<CableConnection> c) { accepted_.push(std::move(c)); });
      listener_->start(queue_);
    });
  }

  void TearDown() override {
    onQueue(queue_, [&] {
      for (auto& c : accepted_.values()) c->cancel();
    });
    for (int raw : raws_) close(raw);
    listener_->cancel();
  }

  // Opens a client socket now, to connect later: once descriptors run short, it cannot be made.
  int client() {
    // Kept for TearDown to close. A failed open is stored as a negative number, which the caller
    // can check.
    raws_.push_back(wq_socket_bound("lo", "127.0.0.1", 0, 0));
    return raws_.back();
  }

  int connect(int raw) { return wq_socket_connect(raw, "127.0.0.1", listener_->localPort()); }

  // Declared before the listener, so that the queue is destroyed after it.
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("test.link.listener");
  std::shared_ptr<CableListener> listener_ = CableListener::create(WiredAddress("lo", "127.0.0.1"), 0);
  Inbox<std::string> failures_;
  Inbox<std::shared_ptr<CableConnection>> accepted_;
  std::vector<int> raws_;
};

using CableListenerWithoutDescriptors = ListenerShortOfDescriptors;
using CableListenerWithTheLastDescriptor = ListenerShortOfDescriptors;

TEST_F(CableListenerWithoutDescriptors, AcceptPausesAndReportsOncePerRun) {
  const int raw = client();
  ASSERT_GE(raw, 0);
  // The undefined-behaviour checker proves an object's type through a pipe the first time it
  // meets the type, which it cannot do without descriptors: it meets the failure's types here.
  const CableState primer = CableState::failed(socketError(-EMFILE, "Accept on lo"));
  const std::string expected = primer.error()->message();
  DescriptorsExhausted exhausted;
  // Connecting uses the socket opened earlier, and the system finishes the handshake without the
  // listener. It succeeds although accept cannot.
  ASSERT_EQ(connect(raw), 0);
  ASSERT_TRUE(failures_.waitFor(1));
  // Without the pause the event fires again at once and every retry is reported: give such a
  // loop a moment to show itself, then let the connection through.
  failures_.waitFor(2, std::chrono::milliseconds(300));
  exhausted.release();
  // No new client connects here: the listener has to try again by itself after its pause and find
  // the connection still waiting.
  ASSERT_TRUE(accepted_.waitFor(1, std::chrono::seconds(10)));
  // Retries may have failed in the meantime, but a run of failures is reported once.
  EXPECT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_.values()[0], expected);
  EXPECT_EQ(expected, "Accept on lo: Too many open files (24).");
}

TEST_F(CableListenerWithTheLastDescriptor, KeepsTheConnectionItAccepts) {
  const int first = client();
  const int second = client();
  // The first connection goes through with descriptors to spare, so that the undefined-behaviour
  // checker meets an accepted connection's types, and the failure's, while it still has a pipe
  // to prove them with.
  ASSERT_EQ(connect(first), 0);
  ASSERT_TRUE(accepted_.waitFor(1));
  const CableState primer = CableState::failed(socketError(-EMFILE, "Accept on lo"));
  {
    // One descriptor is left, just enough for the accept. The block ends before the failures are
    // inspected, which gives the others back first.
    DescriptorsExhausted exhausted(1);
    ASSERT_EQ(connect(second), 0);
    // Once accept took the last descriptor, nothing may need one more.
    ASSERT_TRUE(accepted_.waitFor(2));
  }
  // The next accept of the same event finds no descriptor left, even with nothing waiting, and
  // may report that; no other failure is allowed.
  for (const std::string& failure : failures_.values()) {
    EXPECT_EQ(failure, primer.error()->message());
  }
}

TEST(CableListener, OwnerMayForgetItInsideEitherCallback) {
  auto queue = DispatchQueue::create("test.link.listener");
  for (const bool inReady : {true, false}) {
    SCOPED_TRACE(inReady ? "forgotten when ready" : "forgotten with a connection");
    auto listener = CableListener::create(WiredAddress("lo", "127.0.0.1"), 0);
    const std::uint16_t port = listener->localPort();
    Inbox<std::shared_ptr<CableConnection>> accepted;
    std::vector<int> raws;
    // The three clients connect before start, so several connections wait when the first callback
    // drops the listener.
    for (int i = 0; i < 3; ++i) {
      raws.push_back(wq_socket_bound("lo", "127.0.0.1", 0, 0));
      ASSERT_EQ(wq_socket_connect(raws.back(), "127.0.0.1", port), 0);
    }
    onQueue(queue, [&] {
      listener->setStateUpdateHandler([&](CableState) {
        // Drops the test's reference while start is still running, so the listener must stay alive
        // until its own call is over.
        if (inReady) listener.reset();
      });
      listener->setNewConnectionHandler([&](std::shared_ptr<CableConnection> c) {
        listener.reset();
        accepted.push(std::move(c));
      });
      listener->start(queue);
    });
    // When it is forgotten at ready, it may or may not still accept a connection, so there is
    // nothing to wait for.
    if (!inReady) {
      ASSERT_TRUE(accepted.waitFor(1));
    }
    onQueue(queue, [&] {
      EXPECT_EQ(listener, nullptr);
      for (auto& c : accepted.values()) c->cancel();
    });
    // Once forgotten, it must not hand over the remaining clients.
    EXPECT_LE(accepted.size(), 1u);
    // Forgotten, the listener closes its descriptor: the port is free again.
    EXPECT_TRUE(eventually([&] {
      try {
        // Throws while the port is still taken. On success the new listener is discarded at once,
        // so the port is not held for the next round.
        CableListener::create(WiredAddress("lo", "127.0.0.1"), port);
        return true;
      } catch (const SocketError&) {
        return false;
      }
    }));
    for (int raw : raws) close(raw);
  }
}

// Frames written by a raw socket of the test's own and read with receiveFrame.
class FrameReads : public CableConnectionTest {
 protected:
  using FrameRead = CableConnection::FrameRead;

  // A fresh raw client and the started server end of its connection.
  std::shared_ptr<CableConnection> openRaw() {
    // Lets a loop call this once per case without piling up sockets.
    if (raw >= 0) close(raw);
    const std::size_t number = accepted.size() + 1;  // counted before the listener can take it
    raw = wq_socket_bound("lo", "127.0.0.1", 0, 0);
    EXPECT_GE(raw, 0);
    EXPECT_EQ(wq_socket_connect(raw, "127.0.0.1", listener->localPort()), 0);
    return acceptNext(number);
  }
  void TearDown() override {
    // The raw end closes before the base class cancels the server side.
    if (raw >= 0) close(raw);
    CableConnectionTest::TearDown();
  }
  void write(ByteView bytes) { ASSERT_EQ(wq_socket_write(raw, bytes.data(), bytes.size()), 0); }
  // Starts one frame read and blocks until it is answered. If no answer comes, the test is marked
  // failed and a default FrameRead is returned.
  FrameRead next(const std::shared_ptr<CableConnection>& c, std::size_t minimum = 1,
                 std::size_t maximum = CableConnection::maximumExactReceive) {
    Inbox<FrameRead> got;
    onQueue(queue, [&] { c->receiveFrame(minimum, maximum, [&got](FrameRead read) { got.push(std::move(read)); }); });
    EXPECT_TRUE(got.waitFor(1));
    return got.size() ? got.values()[0] : FrameRead{};
  }

  int raw = -1;
};

// A length and a body whose bytes tell frames and offsets apart.
Bytes frame(std::size_t length, std::uint8_t seed) {
  Bytes bytes(4 + length);
  storeBE32(bytes.data(), static_cast<std::uint32_t>(length));
  // The i / 251 term keeps bytes 256 apart from being equal. With seed 9, offset 0 holds 9 and
  // offset 256 holds 9 + 1792 + 1, which is 10 in a byte.
  for (std::size_t i = 0; i < length; ++i) bytes[4 + i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// Keeps the first `size` bytes, length field included, so the field announces more than follows.
Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

TEST_F(FrameReads, FramesWrittenInOnePieceArriveWholeAndInOrder) {
  auto server = openRaw();
  // Tiny frames several to a read, frames that straddle the read-ahead buffer, and one far larger.
  const std::size_t lengths[] = {1, 3, 17, 40'000, 1 << 20, 2, 70'000, 5, 32'767, 32'768, 9};
  Bytes stream;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const Bytes one = frame(lengths[i], static_cast<std::uint8_t>(i));
    stream.insert(stream.end(), one.begin(), one.end());
  }
  // The stream is 1,224,192 bytes, 44 of them length fields. Written on the test thread, it could
  // fill the socket buffers and block before the first read.
  std::thread writer([&] { write(stream); });
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const FrameRead read = next(server);
    ASSERT_EQ(read.kind, FrameRead::Kind::frame) << i;
    // Built again from the same length and seed, so a frame out of order or shifted by a byte does
    // not match. The four length bytes are skipped in the comparison.
    const Bytes expected = frame(lengths[i], static_cast<std::uint8_t>(i));
    EXPECT_EQ(read.length, lengths[i]);
    EXPECT_TRUE(std::equal(read.body.begin(), read.body.end(), expected.begin() + 4, expected.end()))
        << "frame " << i << " of " << lengths[i] << " bytes";
  }
  writer.join();
}

TEST_F(FrameReads, BytesReadAheadOfAFrameServeTheNextPlainRead) {
  auto server = openRaw();
  Bytes stream = frame(6, 1);
  const Bytes tail = bytesOf("tail");
  stream.insert(stream.end(), tail.begin(), tail.end());
  // Frame and tail go out in one write of 14 bytes, so the frame read may take in the tail as
  // well. Those bytes must be kept for the next read, even one of another kind.
  write(stream);
  EXPECT_EQ(next(server).kind, FrameRead::Kind::frame);
  Inbox<Received> got;
  receiveExactly(server, 4, got);
  ASSERT_TRUE(got.waitFor(1));
  EXPECT_EQ(got.values()[0].data, tail);
}

// A refused frame reports the length it announced. An ended stream reports the announced length if
// the four length bytes arrived, and 0 if they did not: two zero bytes give 0, while 30 bytes of a
// 54-byte frame give 50.
TEST_F(FrameReads, LengthsOutsideTheLimitsAreRefusedAndShortStreamsEnd) {
  const struct Case {
    Bytes sent;
    std::size_t minimum, maximum;
    FrameRead::Kind kind;
    std::uint32_t length;
  } cases[] = {
      {frame(3, 0), 4, 100, FrameRead::Kind::refused, 3},
      {frame(101, 0), 4, 100, FrameRead::Kind::refused, 101},
      {lengthPrefixOf(0xffff'ffff), 1, CableConnection::maximumExactReceive, FrameRead::Kind::refused, 0xffff'ffff},
      {frame(100, 0), 4, 100, FrameRead::Kind::frame, 100},
      {Bytes{}, 1, 100, FrameRead::Kind::ended, 0},
      {Bytes{0, 0}, 1, 100, FrameRead::Kind::ended, 0},
      {cut(frame(50, 0), 30), 1, 100, FrameRead::Kind::ended, 50},
      {cut(frame(90'000, 0), 70'000), 1, 100'000, FrameRead::Kind::ended, 90'000},
  };
  for (const Case& c : cases) {
    auto server = openRaw();
    write(c.sent);
    ::shutdown(raw, SHUT_WR);
    const FrameRead read = next(server, c.minimum, c.maximum);
    EXPECT_EQ(read.kind, c.kind) << c.sent.size() << " bytes sent";
    EXPECT_EQ(read.length, c.length);
    // The body is filled for a whole frame alone; what arrived of a broken one is not passed on.
    EXPECT_EQ(read.body.empty(), c.kind != FrameRead::Kind::frame);
    // A refused length and a stream that ended are kinds of result, not socket errors.
    EXPECT_FALSE(read.error);
  }
}

TEST_F(FrameReads, ImpossibleLimitsAndConcurrentReadsAreRefusedAtOnce) {
  auto server = openRaw();
  std::vector<std::string> refusals;
  onQueue(queue, [&] {
    auto note = [&](FrameRead read) { refusals.push_back(read.error ? read.error->message() : "no error"); };
    server->receiveFrame(10, 9, note);
    server->receiveFrame(1, CableConnection::maximumExactReceive + 1, note);
    // Valid and with nothing to read, so it stays in flight and makes the next call a concurrent
    // one. Its own callback records nothing.
    server->receiveFrame(1, 10, [](FrameRead) {});
    server->receiveFrame(1, 10, note);
  });
  const std::string refused = "Invalid or concurrent frame read.";
  // The notes are complete here because refusals are answered inside the call.
  EXPECT_EQ(refusals, (std::vector<std::string>{refused, refused, refused}));
}

// Opens each frame as a session does, counting the reads it was given the bytes in.
class OpeningFilter : public CableConnection::FrameFilter {
 public:
  // Keeps a reference, so the channel must outlive the filter.
  explicit OpeningFilter(SecureChannel& channel) : channel_(channel) {}

  // Ties the opening to the box's own memory, so the message can be opened in place as it comes
  // in.
  void begin(std::span<std::uint8_t> box) override { opening_.emplace(channel_, box); }
  // `count` is the total so far, not the size of the latest piece. `seen` is set last, so a test
  // that sees the new value knows the opening has had those bytes.
  void arrived(std::size_t count) override {
    opening_->arrived(count);
    ++arrivals;
    seen = count;
  }
  void finish() override {
    // Clears the opening when finish returns and also when it throws, so the next begin starts
    // clean.
    struct Done {
      std::optional<SecureChannel::Opening>& opening;
      ~Done() { opening.reset(); }
    } done{opening_};
    opening_->finish();
  }
  // The way out for a frame that will not be completed, where finish is not called.
  void abandon() noexcept override {
    opening_.reset();
    abandoned = true;
  }

  // Atomic because the reader's side updates these while the test thread polls them.
  std::atomic<std::size_t> arrivals{0};
  std::atomic<std::size_t> seen{0};
  std::atomic<bool> abandoned{false};

 private:
  SecureChannel& channel_;
  std::optional<SecureChannel::Opening> opening_;
};

// Sealed frames whose bytes come in many small pieces, each read before the next is written.
TEST_F(FrameReads, SealedFramesOpenWhileTheyArriveInSmallReads) {
  const Bytes key(32, 0x42), challenge(64, 0x17);
  // Same key and challenge with opposite roles, so that one side opens what the other seals. Both
  // channels live through all three cases.
  SecureChannel host(key, challenge, true), viewer(key, challenge, false);
  Bytes payload(40'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 256);

  const struct Case {
    const char* name;
    bool alterTag;
    std::size_t cutAfter;  // 0: the whole box is written
    FrameRead::Kind kind;
    std::string reason;
  } cases[] = {
      {"whole", false, 0, FrameRead::Kind::frame, ""},
      {"tag altered", true, 0, FrameRead::Kind::rejected, "The message failed authentication."},
      {"cut short", false, 25'000, FrameRead::Kind::ended, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = openRaw();
    Bytes box = host.seal(payload);
    // Changes one bit of the last byte, which belongs to the tag, so the failure shows only once
    // the whole box is in.
    if (c.alterTag) box.back() ^= 1;
    const std::size_t sent = c.cutAfter ? c.cutAfter : box.size();
    auto filter = std::make_shared<OpeningFilter>(viewer);
    Inbox<FrameRead> got;
    onQueue(queue, [&] {
      server->receiveFrame(SecureChannel::minimumBox, SecureChannel::maximumBox, filter,
                           [&got](FrameRead read) { got.push(std::move(read)); });
    });
    // Announces the full box even when it will be cut, so the reader expects the rest.
    write(lengthPrefixOf(static_cast<std::uint32_t>(box.size())));
    // The sizes are used in turn, so the totals run 1, 6, 17, 529, 4622 and on, ending pieces at
    // uneven places in the box.
    const std::size_t pieces[] = {1, 5, 11, 512, 4093};
    std::size_t written = 0, count = 0;
    while (written < sent) {
      const std::size_t piece = std::min(pieces[count++ % std::size(pieces)], sent - written);
      write(ByteView(box).subspan(written, piece));
      written += piece;
      // Not one piece more until the reader has had this one.
      ASSERT_TRUE(eventually([&] { return filter->seen >= written; })) << written;
    }
    if (c.cutAfter) ::shutdown(raw, SHUT_WR);
    ASSERT_TRUE(got.waitFor(1));
    const FrameRead read = got.values()[0];
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.reason, c.reason);
    // The wait after each write keeps two pieces from being merged into one read. A piece may be
    // split over several, hence at least `count`.
    EXPECT_GE(filter->arrivals, count) << "a piece was not handed on as it arrived";
    // A frame that fails authentication has gone through finish, so only the cut stream counts as
    // abandoned.
    EXPECT_EQ(filter->abandoned, c.kind == FrameRead::Kind::ended);
    if (c.kind == FrameRead::Kind::frame) {
      ASSERT_EQ(read.body.size(), box.size());
      // The body keeps the size of the box, with the opened text in place right after the nonce.
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), read.body.begin() + SecureChannel::nonceSize));
    } else {
      EXPECT_TRUE(read.body.empty()) << "nothing is handed on unopened";
    }
  }
  EXPECT_EQ(viewer.receiveSequence(), 1u) << "only the whole frame counts";
}

// The writer sends each part of a growing frame as soon as it is made.
TEST_F(FrameReads, GrowingFrameGoesOutPartByPartAndAnAbandonedOneCutsTheStream) {
  auto server = openRaw();
  Bytes whole = frame(3000, 9);
  auto pool = FrameBufferPool::create();
  FrameBuffer buffer = pool->take(whole.size());
  std::copy(whole.begin(), whole.end(), buffer.data());
  auto growing = std::make_shared<CableConnection::GrowingFrame>(buffer);
  Inbox<std::optional<SocketError>> sends;
  auto note = [&sends](std::optional<SocketError> error) { sends.push(std::move(error)); };
  // The send is queued while no byte of the frame is declared made, so the writer has to wait for
  // the parts.
  onQueue(queue, [&] { server->send(growing, nullptr, note); });

  // Each part can be read before the next one is made.
  Bytes received;
  // The numbers are totals from the start of the frame: 4, then 1000, then all 3004 bytes.
  for (std::size_t made : {std::size_t{4}, std::size_t{1000}, whole.size()}) {
    growing->made(made);
    while (received.size() < made) {
      std::uint8_t chunk[4096];
      // Asks for no more than has been made. If the writer held a part back until the frame was
      // whole, this read would block.
      const ssize_t n = wq_socket_read(raw, chunk, std::min(sizeof chunk, made - received.size()));
      ASSERT_GT(n, 0);
      received.insert(received.end(), chunk, chunk + n);
    }
  }
  EXPECT_EQ(received, whole);
  ASSERT_TRUE(sends.waitFor(1));
  EXPECT_FALSE(sends.values()[0]);

  // Given up halfway: the send fails, and so does every later one rather than follow half a frame.
  auto abandoned = std::make_shared<CableConnection::GrowingFrame>(pool->take(100));
  // Reuses the same inbox, so the results of this send and the next follow the successful one as
  // numbers two and three.
  onQueue(queue, [&] { server->send(abandoned, nullptr, note); });
  abandoned->made(50);
  // The receiver may already have the announced bytes and would take whatever came next for the
  // rest of the frame, so the stream cannot be used again.
  abandoned->abandon();
  onQueue(queue, [&] { server->send(bytesOf("after"), note); });
  ASSERT_TRUE(sends.waitFor(3));
  EXPECT_TRUE(sends.values()[1]);
  EXPECT_TRUE(sends.values()[2]);
}

TEST(CableListener, PortInUseThrowsTheListenText) {
  WiredAddress link("lo", "127.0.0.1");
  // Has to stay alive during the second attempt, as it is what holds the port.
  auto first = CableListener::create(link, 0);
  try {
    // A listener that cannot bind fails by throwing from create, before a state handler could be
    // set.
    CableListener::create(link, first->localPort());
    FAIL() << "bound twice";
  } catch (const SocketError& error) {
    EXPECT_EQ(error.message(), "Listen on lo \u2014 127.0.0.1: Address already in use (98).");
    EXPECT_EQ(error.code(), -EADDRINUSE);
  }
}

}  // namespace
}  // namespace olvani
