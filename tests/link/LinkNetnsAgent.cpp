// One side of the cable tests: run by link_netns_test inside a network namespace with
// `ip netns exec`, never on its own. Lines that start with "@@ " report what happened to the
// test on the other side; viewer roles run until the file named by OLV_AGENT_STOP appears.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Uptime.h"
#include "shared/link/CableAddress.h"
#include "shared/link/CableConnection.h"
#include "shared/link/CableDiscoveryBrowser.h"
#include "shared/link/CableDiscoveryPacket.h"
#include "shared/link/CableDiscoverySocket.h"
#include "shared/link/CableListener.h"
#include "shared/link/WiredLinks.h"
#include "tests/link/LinkTestSupport.h"
#include "tests/support/NetnsFixture.h"

namespace olvani {
namespace {

using platform::DispatchQueue;
using platform::MainQueue;
using testing::CableNetns;
using testing::eventually;
using testing::Inbox;
using testing::onQueue;

// The viewer role echoes on this port. The port just below it serves the host role as one where no
// one listens.
constexpr std::uint16_t sessionPort = 51985;

void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::printf("@@ ");
  std::vprintf(format, args);
  std::printf("\n");
  // Output to a pipe is buffered in blocks, so without the flush a line such as "ready" could
  // reach the reader only when this process ends.
  std::fflush(stdout);
  va_end(args);
}

bool insideNamespace() {
  return std::getenv("OLV_AGENT") != nullptr;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test body.
#define OLV_AGENT_ONLY() \
  if (!insideNamespace()) GTEST_SKIP() << "runs inside a network namespace from link_netns_test"

// Keeps the viewer side running until the test on the other side is done.
void runUntilStopped() {
  const char* stop = std::getenv("OLV_AGENT_STOP");
  struct stat info {};
  // Ends the role after 45 seconds even if the stop file does not appear. Without OLV_AGENT_STOP
  // the loop does not run at all.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  while (stop != nullptr && stat(stop, &info) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The tests use end 0 for the viewer, end 1 for the host on the same cable and end 3 for the host
// on the second cable.
WiredAddress linkOf(int end, bool ipv6) {
  auto side = CableNetns::side("", end);
  return WiredAddress(side.interface, ipv6 ? side.ipv6 : side.ipv4);
}

// ---- The Viewer's side ------------------------------------------------------------------

// Answers discovery on a link the way the Viewer's engine does: only queries from another
// link-local address of the link's family, at most one answer per 100 ms per link, sent from
// the reply socket.
class Responder {
 public:
  Responder(const WiredAddress& link, std::shared_ptr<DispatchQueue> queue) : link_(link) {
    socket_ = CableDiscoverySocket::create(link, true, queue, CableDiscoveryPacket::port);
    // The handler holds a plain this, so cancel() has to run on the queue before the object is
    // destroyed.
    socket_->setOnDatagram([this](Bytes payload, std::string source, std::uint16_t port) {
      say("query %s on %s", source.c_str(), link_.address.c_str());
      auto answer = CableDiscoveryPacket::response(payload);
      // A payload that is not a query yields no answer. The remaining checks drop routable
      // sources, sources of the other family and this link's own address.
      if (!answer || !CableAddress::isLinkLocal(source) || !CableAddress::sameFamily(source, link_.address) ||
          source == link_.address) {
        say("ignored %s", source.c_str());
        return;
      }
      std::uint64_t now = platform::uptimeNanoseconds();
      // Zero means no answer was sent yet. With an answer at 0 ms, a query at 60 ms is limited and
      // one at 120 ms is answered, because a limited query does not move answered_.
      if (answered_ != 0 && now - answered_ < 100'000'000) {
        say("limited %s", source.c_str());
        return;
      }
      answered_ = now;
      // Goes to the port the query came from, since a prober uses a temporary port and not the
      // discovery port.
      socket_->send(*answer, source, port);
      say("answer %s", source.c_str());
    });
  }
  void cancel() { socket_->cancel(); }

 private:
  WiredAddress link_;
  std::shared_ptr<CableDiscoverySocket> socket_;
  std::uint64_t answered_ = 0;
};

TEST(Viewer, AnswersDiscovery) {
  OLV_AGENT_ONLY();
  auto queue = DispatchQueue::create("agent.viewer");
  std::vector<std::unique_ptr<Responder>> responders;
  onQueue(queue, [&] {
    for (bool ipv6 : {true, false}) responders.push_back(std::make_unique<Responder>(linkOf(0, ipv6), queue));
  });
  say("ready");
  runUntilStopped();
  // Cancels on the queue the handlers use, before the responders they point to are destroyed with
  // the vector.
  onQueue(queue, [&] {
    for (auto& r : responders) r->cancel();
  });
}

TEST(Viewer, EchoesConnections) {
  OLV_AGENT_ONLY();
  auto queue = DispatchQueue::create("agent.viewer");
  std::vector<std::shared_ptr<CableListener>> listeners;
  std::vector<std::shared_ptr<CableConnection>> connections;
  // Handles one read and then calls itself for the next, so it captures its own variable by
  // reference. That variable has to outlive every connection's last callback.
  std::function<void(std::shared_ptr<CableConnection>)> echo = [&](std::shared_ptr<CableConnection> c) {
    // The pending read must not keep its own connection alive; the connections vector does that.
    // If the connection is gone when the callback runs, there is no one left to answer.
    std::weak_ptr<CableConnection> weak = c;
    c->receive(64, [&, weak](std::optional<Bytes> data, bool end, std::optional<SocketError> error) {
      auto c = weak.lock();
      if (!c) return;
      // Both an error and the end of the stream stop the loop: the connection is cancelled and no
      // further read is started.
      if (error || end) {
        say("%s %s", error ? "failed" : "eos", c->link().address.c_str());
        c->cancel();
        return;
      }
      c->send(*data, [](std::optional<SocketError>) {});
      echo(c);
    });
  };
  onQueue(queue, [&] {
    for (bool ipv6 : {true, false}) {
      auto listener = CableListener::create(linkOf(0, ipv6), sessionPort);
      listener->setNewConnectionHandler([&](std::shared_ptr<CableConnection> c) {
        // This strong reference is what keeps the connection alive between reads. The vector is
        // only touched on the queue, so it needs no lock.
        connections.push_back(c);
        c->start(queue);
        echo(c);
      });
      listener->start(queue);
      listeners.push_back(listener);
    }
  });
  say("ready");
  runUntilStopped();
  onQueue(queue, [&] {
    // Listeners go first so that no new connection is added while the existing ones are cancelled
    // and dropped.
    for (auto& l : listeners) l->cancel();
    for (auto& c : connections) c->cancel();
    connections.clear();
  });
}

// ---- The Host's side --------------------------------------------------------------------

TEST(Host, BrowserFindsTheViewerOnBothFamilies) {
  OLV_AGENT_ONLY();
  auto queue = DispatchQueue::create("agent.host");
  std::shared_ptr<CableDiscoveryBrowser> browser;
  Inbox<DiscoveredViewer> found;
  std::set<std::string> addresses;
  onQueue(queue, [&] {
    browser = CableDiscoveryBrowser::create(queue);
    browser->onFound = [&](DiscoveredViewer v) { found.push(v); };
    browser->onError = [](std::string text) { say("error %s", text.c_str()); };
    browser->update({linkOf(1, true), linkOf(1, false)});
  });
  EXPECT_TRUE(eventually([&] {
    // The condition is evaluated repeatedly, so the set is rebuilt each time. Being a set, it also
    // folds repeated finds of the same viewer into one entry.
    addresses.clear();
    for (const auto& v : found.values()) addresses.insert(v.address + " via " + v.link.address);
    return addresses.size() >= 2;
  }));
  // One entry per family, each found through the host link of that same family: the IPv6 address
  // through fe80::b and the IPv4 one through 169.254.10.2.
  EXPECT_EQ(addresses, (std::set<std::string>{"fe80::a via fe80::b", "169.254.10.1 via 169.254.10.2"}));
  onQueue(queue, [&] { browser->stop(); });
}

// A probing socket that collects answers to its queries.
struct Prober {
  Prober(const WiredAddress& link, std::shared_ptr<DispatchQueue> queue) : queue(queue) {
    onQueue(queue, [&] {
      // Port 0 gives a temporary port, so answers sent to a query's source port arrive at this
      // prober alone.
      socket = CableDiscoverySocket::create(link, false, queue, 0);
      socket->setOnDatagram([this](Bytes payload, std::string source, std::uint16_t port) {
        answers.push({payload, source, port});
      });
    });
  }
  ~Prober() {
    // Done on the queue because the datagram handler uses this object and runs there; the members
    // are destroyed only after the cancel.
    onQueue(queue, [&] { socket->cancel(); });
  }
  // Sends count queries in one turn of the queue, so they leave microseconds apart.
  void query(const Bytes& nonce, const std::string& destination, int count = 1) {
    onQueue(queue, [&] {
      for (int i = 0; i < count; ++i) {
        socket->send(CableDiscoveryPacket::query(nonce), destination, CableDiscoveryPacket::port);
      }
    });
  }
  struct Answer {
    Bytes payload;
    std::string source;
    std::uint16_t port;
  };
  std::shared_ptr<DispatchQueue> queue;
  std::shared_ptr<CableDiscoverySocket> socket;
  Inbox<Answer> answers;
};

// Probes over the first cable until the viewer answers: after that, silence means refusal.
void waitForViewer(const std::shared_ptr<DispatchQueue>& queue) {
  Prober prober(linkOf(1, false), queue);
  ASSERT_TRUE(eventually([&] {
    // Asks again on every round, because a query sent before the viewer has opened its socket is
    // lost.
    prober.query(Bytes(16, 9), "255.255.255.255");
    return prober.answers.waitFor(1, std::chrono::milliseconds(100));
  }));
}

TEST(Host, TwoQuickProbesGetOneAnswerWithTheNonce) {
  OLV_AGENT_ONLY();
  auto queue = DispatchQueue::create("agent.host");
  for (bool ipv6 : {true, false}) {
    Prober prober(linkOf(1, ipv6), queue);
    std::string destination = ipv6 ? "ff02::114" : "255.255.255.255";
    // Different bytes for each family, so an answer can be traced to the query it belongs to.
    Bytes nonce(16, ipv6 ? 0x66 : 0x44);
    // Wait until the viewer answers at all, then let its 100 ms pause pass.
    ASSERT_TRUE(eventually([&] {
      prober.query(nonce, destination);
      return prober.answers.waitFor(1, std::chrono::milliseconds(100));
    }));
    // Longer than the viewer's 100 ms limit, so the next query may be answered again, and long
    // enough for late answers to come in before the inbox is cleared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    prober.answers.clear();
    // Changes the first byte, 0x66 to 0x99 or 0x44 to 0xBB, so an answer to an earlier query would
    // fail the payload check below.
    nonce[0] ^= 0xFF;
    // Both queries leave in the same turn, well inside the viewer's 100 ms limit, so only the
    // first may be answered.
    prober.query(nonce, destination, 2);
    ASSERT_TRUE(prober.answers.waitFor(1, std::chrono::seconds(5))) << destination;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a second answer
    auto answers = prober.answers.values();
    ASSERT_EQ(answers.size(), 1u) << destination;
    EXPECT_EQ(answers[0].payload, *CableDiscoveryPacket::response(CableDiscoveryPacket::query(nonce)));
    EXPECT_EQ(answers[0].source, ipv6 ? "fe80::a" : "169.254.10.1");
    EXPECT_NE(answers[0].port, CableDiscoveryPacket::port) << "answered from the reply socket";
  }
}

TEST(Host, ProbesFromRoutableAddressesGetNoAnswer) {
  OLV_AGENT_ONLY();
  // Routable addresses on the host's end of the cable, without duplicate detection.
  ASSERT_EQ(std::system("ip addr add 10.0.0.2/24 dev en6 && ip addr add 2001:db8::2/64 dev en6 nodad"), 0);
  auto queue = DispatchQueue::create("agent.host");
  // Proves over the link-local address that the viewer is answering; otherwise the silence
  // expected below could just mean it has not started.
  waitForViewer(queue);
  for (auto [address, destination] :
       {std::pair{"10.0.0.2", "255.255.255.255"}, std::pair{"2001:db8::2", "ff02::114"}}) {
    Prober prober(WiredAddress("en6", address), queue);
    // The probes are 150 ms apart, more than the viewer's limit between answers, so the silence
    // cannot come from that limit.
    for (int i = 0; i < 3; ++i) {
      prober.query(Bytes(16, 1), destination);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(prober.answers.size(), 0u) << address;
    say("probed from %s", address);
  }
}

TEST(Host, ProbesOnTheSecondCableStayThere) {
  OLV_AGENT_ONLY();
  auto queue = DispatchQueue::create("agent.host");
  waitForViewer(queue);
  for (bool ipv6 : {true, false}) {
    // The viewer role answers on end 0 only, so an answer here would mean that a query or its
    // reply had crossed from one cable to the other.
    Prober prober(linkOf(3, ipv6), queue);
    for (int i = 0; i < 3; ++i) {
      prober.query(Bytes(16, 2), ipv6 ? "ff02::114" : "255.255.255.255");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(prober.answers.size(), 0u) << ipv6;
  }
}

// state stays empty when no state arrives within the wait, so callers check it before looking
// inside.
struct Outcome {
  std::shared_ptr<CableConnection> connection;
  std::optional<CableState> state;
};

// An outgoing connection from the host's end, started; waits for its state. Retries while the
// viewer is not listening yet when asked to.
Outcome connectTo(const std::shared_ptr<DispatchQueue>& queue, const std::string& host, std::uint16_t port, bool ipv6,
                  bool retryRefused) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    Outcome outcome;
    Inbox<CableState> states;
    onQueue(queue, [&] {
      outcome.connection = CableConnection::create(host, port, linkOf(1, ipv6));
      outcome.connection->setStateUpdateHandler([&states](CableState s) { states.push(std::move(s)); });
      outcome.connection->start(queue);
    });
    // Only the first state counts, which is either ready or the error that ended the attempt.
    if (states.waitFor(1, std::chrono::seconds(10))) outcome.state = states.values()[0];
    bool refused = outcome.state && !outcome.state->isReady() && outcome.state->error()->code() == -ECONNREFUSED;
    // Returns on success, on an error other than a refusal and on silence. Only a refusal is tried
    // again, and only when asked for and within the 15 seconds.
    if (!retryRefused || !refused || std::chrono::steady_clock::now() > deadline) return outcome;
    // A refused attempt is cancelled before the next round creates a new connection, so attempts
    // do not pile up.
    onQueue(queue, [&] { outcome.connection->cancel(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(Host, ConnectsExchangesAndEnds) {
  OLV_AGENT_ONLY();
  auto queue = DispatchQueue::create("agent.host");
  for (bool ipv6 : {true, false}) {
    std::string viewer = ipv6 ? "fe80::a" : "169.254.10.1";
    auto outcome = connectTo(queue, viewer, sessionPort, ipv6, true);
    ASSERT_TRUE(outcome.state && outcome.state->isReady())
        << (outcome.state && outcome.state->error() ? outcome.state->error()->message() : "no state");
    auto c = outcome.connection;
    EXPECT_EQ(c->remoteAddress(), viewer);
    Inbox<Bytes> echoed;
    onQueue(queue, [&] {
      // Sends two separate pieces in one call; they have to come back as one run of five bytes in
      // the same order.
      c->send({Bytes{'h', 'e'}, Bytes{'l', 'l', 'o'}}, nullptr, [](std::optional<SocketError> e) { EXPECT_FALSE(e); });
      // The echo may arrive in several parts, since the stream keeps no message borders. Asking
      // for exactly 5 gathers them into a single callback.
      c->receiveExactly(
          5, [&](std::optional<Bytes> d, bool, std::optional<SocketError>) { echoed.push(d.value_or(Bytes{})); });
    });
    ASSERT_TRUE(echoed.waitFor(1));
    EXPECT_EQ(echoed.values()[0], (Bytes{'h', 'e', 'l', 'l', 'o'}));
    onQueue(queue, [&] { c->cancel(); });
    say("ended %s", viewer.c_str());
  }

  // The viewer is known to be up by now, so this refusal is the expected result and must not be
  // retried.
  auto refused = connectTo(queue, "169.254.10.1", sessionPort - 1, false, false);
  ASSERT_TRUE(refused.state && !refused.state->isReady());
  EXPECT_EQ(refused.state->error()->message(), "Connect to 169.254.10.1: Connection refused (111).");
  onQueue(queue, [&] { refused.connection->cancel(); });

  // Nobody owns this address: the handshake never completes.
  auto began = std::chrono::steady_clock::now();
  auto silent = connectTo(queue, "169.254.10.99", sessionPort, false, false);
  ASSERT_TRUE(silent.state && !silent.state->isReady());
  EXPECT_EQ(silent.state->error()->code(), -ETIMEDOUT) << silent.state->error()->message();
  EXPECT_TRUE(silent.state->error()->isTimeout());
  // A lower bound on the wait shows that the error came from the time-out itself and not from an
  // early failure with the same code.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2400));
  onQueue(queue, [&] { silent.connection->cancel(); });
}

TEST(Host, RepeatedConnectAndCancelReleasesEverything) {
  OLV_AGENT_ONLY();
  auto queue = DispatchQueue::create("agent.host");
  // One full cycle first, so process-wide pieces exist before the baseline is taken.
  auto warm = connectTo(queue, "169.254.10.1", sessionPort, false, true);
  ASSERT_TRUE(warm.state && warm.state->isReady());
  onQueue(queue, [&] { warm.connection->cancel(); });
  // Drops the last reference held here, so the warm-up connection is not counted in the baseline
  // below.
  warm = {};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the warm-up's queues wind down
  std::size_t threads = DispatchQueue::liveThreads();
  int descriptors = testing::openDescriptors();
  std::atomic<int> late{0};
  for (int cycle = 0; cycle < 50; ++cycle) {
    // Even cycles use IPv6 and odd ones IPv4, 25 of each.
    bool ipv6 = cycle % 2 == 0;
    auto outcome = connectTo(queue, ipv6 ? "fe80::a" : "169.254.10.1", sessionPort, ipv6, false);
    ASSERT_TRUE(outcome.state && outcome.state->isReady()) << cycle;
    onQueue(queue, [&] {
      // Every fifth cycle cancels while a read is blocked; nothing may be called back.
      if (cycle % 5 == 0) {
        // Happens in cycles 0, 5, 10 and so on up to 45. The cancel follows in the same turn of
        // the queue, so a callback after it would show up in late.
        outcome.connection->receiveExactly(4, [&](std::optional<Bytes>, bool, std::optional<SocketError>) { ++late; });
      }
      outcome.connection->cancel();
    });
  }
  // Connections wind down on other threads after cancel returns, so the count is polled. It may
  // also fall below the baseline, hence the comparison with <=.
  EXPECT_TRUE(eventually([&] { return testing::openDescriptors() <= descriptors; }))
      << testing::openDescriptors() << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(eventually([&] { return DispatchQueue::liveThreads() <= threads; }))
      << DispatchQueue::liveThreads() << " threads, " << threads << " before";
  // One more turn of the queue, so that a callback queued before it has run by the time the
  // counter is read.
  onQueue(queue, [] {});
  EXPECT_EQ(late.load(), 0);
}

// ---- The link watcher, alone in the viewer's namespace ----------------------------------

std::vector<std::string> idsOf(const std::vector<WiredAddress>& links) {
  // Turns each link into text such as "en5/fe80::a", so whole lists can be compared and printed.
  std::vector<std::string> ids;
  for (const auto& link : links) ids.push_back(link.interface + "/" + link.address);
  return ids;
}

TEST(Links, FollowTheCable) {
  OLV_AGENT_ONLY();
  // Taken before the watcher exists, so the end of the test can tell when its threads are gone.
  const std::size_t threadsBefore = platform::DispatchQueue::liveThreads();
  auto links = WiredLinks::create();
  std::vector<std::vector<std::string>> published;
  auto subscription = links->subscribeChoices([&](const std::vector<WiredAddress>& c) {
    published.push_back(idsOf(c));
    for (const auto& link : c) EXPECT_EQ(link.interfaceIndex, if_nametoindex("en5"));
  });
  // Runs the main queue while waiting, because a plain sleep would hold up work queued there. The
  // comparison is with the newest list only, so lists published on the way to it do not matter.
  auto shows = [&](std::vector<std::string> expected) {
    return MainQueue::runMainUntil([&] { return published.back() == expected; }, std::chrono::seconds(10));
  };
  // Order counts, because the lists are compared as vectors: the IPv6 address comes before the
  // IPv4 one.
  const std::vector<std::string> both = {"en5/fe80::a", "en5/169.254.10.1"};
  ASSERT_TRUE(shows(both)) << ::testing::PrintToString(published.back());
  EXPECT_NE(links->diagnostic().find("network notifications active"), std::string::npos);

  std::size_t count = published.size();
  // The condition is false throughout, so this just keeps the main queue running for the full 700
  // ms.
  MainQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_EQ(published.size(), count) << "an unchanged list is not published again";

  // A routable address makes the interface an ordinary network, not a cable.
  ASSERT_EQ(std::system("ip addr add 10.0.0.1/24 dev en5"), 0);
  EXPECT_TRUE(shows({}));
  ASSERT_EQ(std::system("ip addr del 10.0.0.1/24 dev en5"), 0);
  EXPECT_TRUE(shows(both));

  // A new IPv6 address is offered only once duplicate detection let it go.
  ASSERT_EQ(std::system("ip addr add fe80::77/64 dev en5"), 0);
  auto began = std::chrono::steady_clock::now();
  bool early = false;
  MainQueue::runMainUntil(
      [&] {
        // Once set, early stays set, so an offer that was withdrawn again before the end of the
        // window still fails the test.
        for (const auto& id : published.back()) early = early || id == "en5/fe80::77";
        return std::chrono::steady_clock::now() - began > std::chrono::milliseconds(400);
      },
      std::chrono::seconds(1));
  EXPECT_FALSE(early) << "offered while still tentative";
  // The new address sorts ahead of fe80::a, and both IPv6 addresses stay ahead of the IPv4 one.
  EXPECT_TRUE(shows({"en5/fe80::77", "en5/fe80::a", "en5/169.254.10.1"}));
  ASSERT_EQ(std::system("ip addr del fe80::77/64 dev en5"), 0);
  EXPECT_TRUE(shows(both));

  // The link going down takes its addresses along.
  ASSERT_EQ(std::system("ip link set en5 down"), 0);
  EXPECT_TRUE(shows({}));
  // Linux by default drops IPv6 addresses from a link that goes down but keeps IPv4 ones, so
  // fe80::a is added again. With nodad it is usable at once, and the trailing true ignores the
  // error when the address is still there.
  ASSERT_EQ(std::system("ip link set en5 up && (ip addr add fe80::a/64 dev en5 nodad 2>/dev/null; true)"), 0);
  EXPECT_TRUE(shows(both));

  // A scan still under way holds the watcher, which then ends on its own queue: the program must
  // not exit under that thread.
  subscription.reset();
  links.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (platform::DispatchQueue::liveThreads() > threadsBefore && std::chrono::steady_clock::now() < deadline) {
    // Waits in short turns of the main queue instead of sleeping, so work the ending watcher may
    // still have there can finish.
    MainQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(10));
  }
  EXPECT_LE(platform::DispatchQueue::liveThreads(), threadsBefore);
}

}  // namespace
}  // namespace olvani
