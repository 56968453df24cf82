/*
 * Drives the discovery browser without a network: the factory given at creation hands it recording
 * endpoints, and the tests feed answers and errors straight into the handlers that the browser
 * installed on them. Time comes from a manual clock, and except in the timer test each step is an
 * explicit update or tick. Browser calls are made inside onQueue, on the same queue the browser
 * was created with. The parameterized part drops the last outside reference to the browser from
 * within its own callbacks and checks that its endpoints are released.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/link/CableDiscoveryBrowser.h"
#include "shared/link/CableDiscoveryPacket.h"
#include "tests/link/LinkTestSupport.h"

namespace olvani {
namespace {

using platform::DispatchQueue;
using platform::ManualClock;
using testing::onQueue;

struct Sent {
  Bytes payload;
  std::string address;
  std::uint16_t port;
};

// An endpoint that records what it sends and can be told to refuse.
class FakeEndpoint : public DiscoveryEndpoint {
 public:
  explicit FakeEndpoint(WiredAddress link) : link(std::move(link)) {}
  void setOnDatagram(DatagramHandler handler) override { onDatagram = std::move(handler); }
  void setOnError(ErrorHandler handler) override { onError = std::move(handler); }
  bool isClosed() const override { return closed; }
  void send(ByteView payload, const std::string& address, std::uint16_t port) override {
    // The closed check comes first, so a closed endpoint neither records nor throws, even when it
    // is set to refuse.
    if (closed) return;
    if (refuseBlocked) throw LocalNetworkBlocked();
    // The view is copied into owned bytes, so tests can compare the payload after send has
    // returned.
    sent.push_back({Bytes(payload.begin(), payload.end()), address, port});
  }
  // Clearing the handlers lets go of whatever they captured. A test that wants to play a late
  // datagram through a cancelled endpoint must therefore copy the handler beforehand.
  void cancel() override {
    closed = true;
    onDatagram = nullptr;
    onError = nullptr;
  }

  WiredAddress link;
  DatagramHandler onDatagram;
  ErrorHandler onError;
  bool closed = false;
  bool refuseBlocked = false;
  std::vector<Sent> sent;
};

// The members are public because the captureless lambdas in forgetCases reach into the fixture
// from outside the class.
class CableDiscoveryBrowserTest : public ::testing::Test {
 public:
  void SetUp() override {
    browser = CableDiscoveryBrowser::create(queue, clock.source(), [this](const WiredAddress& link) {
      // Throwing before the push keeps made a list of endpoints that really came into being; a
      // failed attempt leaves no entry.
      if (failMaking) throw CorvelError("cannot make");
      auto endpoint = std::make_shared<FakeEndpoint>(link);
      // The flag is copied at making. Changing the fixture's flag later affects endpoints made
      // afterwards, not those already in the list.
      endpoint->refuseBlocked = refuseBlocked;
      made.push_back(endpoint);
      return endpoint;
    });
    browser->onFound = [this](DiscoveredViewer viewer) { found.push_back(viewer); };
    // Errors and blocked reports share one list, so a test can check their order as well as their
    // text.
    browser->onError = [this](std::string text) { events.push_back("error: " + text); };
    browser->onLocalNetworkBlocked = [this] { events.push_back("blocked"); };
  }
  void TearDown() override {
    onQueue(queue, [&] {
      // The forget tests leave browser null, hence the check.
      if (browser) browser->stop();
    });
  }

  // Builds links en1, en2 and so on with matching last address parts: links(3) ends with en3 at
  // 169.254.10.3. Equal counts give equal links, so a repeated call stands for an unchanged
  // network.
  static std::vector<WiredAddress> links(int count, const char* prefix = "169.254.10.") {
    std::vector<WiredAddress> out;
    for (int i = 1; i <= count; ++i) {
      out.emplace_back("en" + std::to_string(i), prefix + std::to_string(i), static_cast<std::uint32_t>(i));
    }
    return out;
  }

  // Closed endpoints count too, so the total never falls when sockets are renewed.
  std::size_t sentCount() const {
    std::size_t n = 0;
    for (const auto& endpoint : made) n += endpoint->sent.size();
    return n;
  }

  std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("test.link.browser");
  ManualClock clock;
  std::shared_ptr<CableDiscoveryBrowser> browser;
  // In order of making. These references keep dropped endpoints alive for inspection, so a
  // use_count of 1 means that nobody but this list holds the endpoint.
  std::vector<std::shared_ptr<FakeEndpoint>> made;
  std::vector<DiscoveredViewer> found;
  std::vector<std::string> events;
  bool failMaking = false;
  bool refuseBlocked = false;
};

TEST_F(CableDiscoveryBrowserTest, ProbesAtMostSixteenLinkLocalLinks) {
  onQueue(queue, [&] {
    // Of twenty links the first sixteen are kept, in the order given, so the last endpoint belongs
    // to en16.
    browser->update(links(20));
    ASSERT_EQ(browser->links().size(), 16u);
    ASSERT_EQ(made.size(), 16u);
    for (const auto& endpoint : made) {
      ASSERT_EQ(endpoint->sent.size(), 1u) << "probed at once";
      EXPECT_EQ(endpoint->sent[0].payload, CableDiscoveryPacket::query(browser->nonce()));
    }
    EXPECT_EQ(made.back()->link.interface, "en16");
    EXPECT_EQ(browser->probeInterval(), 0.25);
  });
}

TEST_F(CableDiscoveryBrowserTest, RoutableLinksStopTheBrowser) {
  onQueue(queue, [&] {
    browser->update(links(2));
    ASSERT_TRUE(browser->isRunning());
    // Neither address is link-local, so no link is left to probe. That has the effect of a stop:
    // the nonce is emptied, the interval is unset and the open endpoints are closed.
    browser->update({WiredAddress("en1", "192.168.1.2", 1), WiredAddress("en2", "2001:db8::2", 2)});
    EXPECT_FALSE(browser->isRunning());
    EXPECT_TRUE(browser->nonce().empty());
    EXPECT_FALSE(browser->probeInterval());
    for (const auto& endpoint : made) EXPECT_TRUE(endpoint->closed);
  });
}

TEST_F(CableDiscoveryBrowserTest, ProbesEachFamilyAtItsDestination) {
  onQueue(queue, [&] {
    // One interface with an address of each family counts as two links, each with its own
    // endpoint. Endpoints are made in link order, so made[0] is the IPv6 one.
    browser->update({WiredAddress("en5", "fe80::a", 5), WiredAddress("en5", "169.254.10.1", 5)});
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->sent[0].address, "ff02::114");
    EXPECT_EQ(made[1]->sent[0].address, "255.255.255.255");
    for (const auto& endpoint : made) EXPECT_EQ(endpoint->sent[0].port, 51986);
  });
}

TEST_F(CableDiscoveryBrowserTest, ReorderedLinksKeepPaceAndNonceButAdoptTheOrder) {
  onQueue(queue, [&] {
    auto some = links(3);
    browser->update(some);
    Bytes nonce = browser->nonce();
    // Nine seconds is long enough for the interval to have slowed from 0.25 to 2.0, and also past
    // the nonce renewal, so the nonce must be read again after the tick.
    clock.advanceSeconds(9);
    browser->tick();
    ASSERT_EQ(browser->probeInterval(), 2.0);
    nonce = browser->nonce();  // renewed by the tick
    // The same three links in another order are no change of network: pace and nonce stay, but
    // links() now starts with en3.
    std::reverse(some.begin(), some.end());
    browser->update(some);
    EXPECT_EQ(browser->probeInterval(), 2.0);
    EXPECT_EQ(browser->nonce(), nonce);
    EXPECT_EQ(browser->links().front().interface, "en3");
    browser->update(links(4));  // a real change: fast again
    EXPECT_EQ(browser->probeInterval(), 0.25);
  });
}

TEST_F(CableDiscoveryBrowserTest, RenewsNonceAndSocketsEveryTwoSeconds) {
  onQueue(queue, [&] {
    browser->update(links(1));
    Bytes first = browser->nonce();
    // Still short of the two-second renewal, so the tick reuses the socket: one probe at making
    // plus one from this tick gives two.
    clock.advanceSeconds(1.9);
    browser->tick();
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->sent.size(), 2u);
    EXPECT_EQ(browser->nonce(), first);
    // The total reaches 2.0 seconds, and renewal is due at the limit itself, not after it.
    clock.advanceSeconds(0.1);
    browser->tick();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0]->closed);
    EXPECT_NE(browser->nonce(), first);
    EXPECT_EQ(made[1]->sent.size(), 1u) << "a new socket is probed once, at its making";
    EXPECT_EQ(made[1]->sent[0].payload, CableDiscoveryPacket::query(browser->nonce()));
  });
}

TEST_F(CableDiscoveryBrowserTest, ReportsAcceptedAnswersOnlyFromTheCurrentSocket) {
  onQueue(queue, [&] {
    WiredAddress link("en5", "fe80::a", 5);
    browser->update({link});
    auto answer = *CableDiscoveryPacket::response(CableDiscoveryPacket::query(browser->nonce()));
    // Copied now because cancel clears the member; it later plays a datagram that arrives late
    // from the replaced socket.
    auto oldHandler = made[0]->onDatagram;
    made[0]->onDatagram(answer, "fe80::b", 40000);
    made[0]->onDatagram(answer, "fe80::b", 40001);  // every answer is reported
    made[0]->onDatagram(answer, "fe80::a", 40000);  // our own address
    // An IPv4 source on an IPv6 link is refused. Of the four answers so far, the two from fe80::b
    // count.
    made[0]->onDatagram(answer, "169.254.1.1", 40000);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, "fe80::b");
    EXPECT_EQ(found[0].link, link);

    clock.advanceSeconds(2);
    browser->tick();  // renewal replaces the socket
    // The answer carries the new nonce, so it cannot be refused for a stale one. What rules it out
    // is that it comes through the old socket's handler.
    oldHandler(*CableDiscoveryPacket::response(CableDiscoveryPacket::query(browser->nonce())), "fe80::b", 1);
    EXPECT_EQ(found.size(), 2u);
  });
}

TEST_F(CableDiscoveryBrowserTest, BlockedSendDropsTheSocketAndTheNextTickTriesAgain) {
  onQueue(queue, [&] {
    // Must be set before update, since the factory copies it into the endpoint and the first probe
    // is sent during update.
    refuseBlocked = true;
    browser->update(links(1));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0]->closed);
    // One refused send gives two reports, the blocked callback first and then the error text.
    EXPECT_EQ(events, (std::vector<std::string>{"blocked", std::string("error: ") + LocalNetworkBlocked::description}));
    refuseBlocked = false;
    // The clock has not moved, so this is no renewal: the tick fills in the socket missing for the
    // link, and its single probe is the one sent at making.
    browser->tick();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1]->sent.size(), 1u);
  });
}

TEST_F(CableDiscoveryBrowserTest, SocketFailuresAreReportedAndRetried) {
  onQueue(queue, [&] {
    failMaking = true;
    browser->update(links(2));
    // One error for each link: failing on en1 does not keep the browser from trying en2.
    EXPECT_EQ(events, (std::vector<std::string>{"error: cannot make", "error: cannot make"}));
    failMaking = false;
    browser->tick();
    ASSERT_EQ(made.size(), 2u);
    // A receive failure drops that endpoint; the next tick makes a new one.
    made[0]->onError("Cable discovery receive: broken");
    EXPECT_TRUE(made[0]->closed);
    EXPECT_EQ(events.back(), "error: Cable discovery receive: broken");
    browser->tick();
    // Just the dropped endpoint is replaced, two plus one making three; the other link keeps its
    // socket.
    EXPECT_EQ(made.size(), 3u);
  });
}

TEST_F(CableDiscoveryBrowserTest, StoppedBrowserMakesNoSockets) {
  onQueue(queue, [&] {
    // Stopping from inside the report means update must notice, after each failure, that it no
    // longer runs. Otherwise it would go on to make sockets for en2 and en3.
    browser->onError = [&](std::string) { browser->stop(); };
    refuseBlocked = true;
    browser->update(links(3));  // the first failure stops the browser in the middle
    EXPECT_EQ(made.size(), 1u);
    EXPECT_FALSE(browser->isRunning());
    browser->tick();
    EXPECT_EQ(made.size(), 1u);
  });
}

// The owner forgets the browser inside a callback; the call that reported must end on a live
// object. Each case arranges one failure or answer and makes the browser meet it.
struct ForgetCase {
  // Becomes the test name suffix, so it must be unique and made of letters, digits or underscores.
  const char* name;
  // Runs first and brings the browser to the brink of the failure; meet then makes the call during
  // which the report arrives. Plain function pointers allow no captures, so both get the fixture
  // as an argument.
  void (*arrange)(CableDiscoveryBrowserTest&);
  void (*meet)(CableDiscoveryBrowserTest&);
};

class CableDiscoveryBrowserForgotten : public CableDiscoveryBrowserTest,
                                       public ::testing::WithParamInterface<ForgetCase> {
 public:
  // Resetting twice is harmless, which matters because a blocked probe reports through two
  // callbacks.
  void forgetIn(std::function<void()>& callback) {
    callback = [this] {
      browser.reset();
      ++forgotten;
    };
  }
  int forgotten = 0;
};

const ForgetCase forgetCases[] = {
    {"SocketThatCannotBeMadeOnUpdate", [](CableDiscoveryBrowserTest& t) { t.failMaking = true; },
     [](CableDiscoveryBrowserTest& t) { t.browser->update(CableDiscoveryBrowserTest::links(3)); }},
    {"BlockedProbeOnUpdate", [](CableDiscoveryBrowserTest& t) { t.refuseBlocked = true; },
     [](CableDiscoveryBrowserTest& t) { t.browser->update(CableDiscoveryBrowserTest::links(3)); }},
    {"SocketThatCannotBeMadeOnTick",
     [](CableDiscoveryBrowserTest& t) {
       // This update must succeed so that there are sockets to renew. Two seconds later the tick
       // has to make new ones, and that is where the failure occurs.
       t.browser->update(CableDiscoveryBrowserTest::links(3));
       t.failMaking = true;
       t.clock.advanceSeconds(2);
     },
     [](CableDiscoveryBrowserTest& t) { t.browser->tick(); }},
    {"ReceiveFailure", [](CableDiscoveryBrowserTest& t) { t.browser->update(CableDiscoveryBrowserTest::links(3)); },
     [](CableDiscoveryBrowserTest& t) { t.made[0]->onError("Cable discovery receive: broken"); }},
};

TEST_P(CableDiscoveryBrowserForgotten, InAFailureCallbackFinishesTheCallAndLetsGoOfItsSockets) {
  onQueue(queue, [&] {
    std::function<void()> forget;
    forgetIn(forget);
    // Each callback holds its own copy of forget, and both are in place before arrange runs,
    // because a failure may be reported from the first update on.
    browser->onError = [forget](std::string) { forget(); };
    browser->onLocalNetworkBlocked = forget;
    GetParam().arrange(*this);
    GetParam().meet(*this);
    EXPECT_EQ(browser, nullptr);
    EXPECT_GE(forgotten, 1);
    for (const auto& endpoint : made) {
      // Either the endpoint was cancelled or the browser let go of it, leaving the reference in
      // made. The loop variable is a reference and adds nothing to the count.
      EXPECT_TRUE(endpoint->closed || endpoint.use_count() == 1) << endpoint->link.interface << " still held";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Owner, CableDiscoveryBrowserForgotten, ::testing::ValuesIn(forgetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CableDiscoveryBrowserTest, ForgottenWhenAnAnswerArrivesSaysNothingMore) {
  onQueue(queue, [&] {
    WiredAddress link("en5", "fe80::a", 5);
    browser->update({link});
    auto answer = *CableDiscoveryPacket::response(CableDiscoveryPacket::query(browser->nonce()));
    browser->onFound = [this](DiscoveredViewer viewer) {
      found.push_back(viewer);
      browser.reset();
    };
    // A copy, so the closure survives the browser and its endpoint's own handler, and can be
    // called a second time after both are gone.
    auto handler = made[0]->onDatagram;
    handler(answer, "fe80::b", 40000);
    handler(answer, "fe80::c", 40000);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(made[0]->closed || made[0].use_count() == 1);
  });
}

TEST_F(CableDiscoveryBrowserTest, TimerProbesWhileRunning) {
  onQueue(queue, [&] { browser->update(links(1)); });
  // Nobody calls tick and the manual clock stands still, so the sends after the first come from
  // the browser's own timer. The count is taken on the queue because the timer may be sending
  // while this thread polls.
  EXPECT_TRUE(testing::eventually([&] {
    std::size_t n = 0;
    onQueue(queue, [&] { n = sentCount(); });
    return n >= 3;
  }));
}

}  // namespace
}  // namespace olvani
