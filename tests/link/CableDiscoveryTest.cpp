/*
 * Checks the discovery packet format against bytes assembled by hand, then exercises real sockets
 * over the loopback interface. Sockets are created, used and cancelled on a dispatch queue; their
 * handlers push what arrives into an Inbox, on which the test thread waits outside the queue.
 * Tests about reading several datagrams send them from inside a queue job, so that reading cannot
 * begin until all are waiting. Raw senders made with the wq_ functions are closed by the tests
 * themselves.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/dispatch/Uptime.h"
#include "shared/link/CableDiscoveryPacket.h"
#include "shared/link/CableDiscoverySocket.h"
#include "shared/link/sockets/CableSockets.h"
#include "tests/link/LinkTestSupport.h"

namespace olvani {
namespace {

using platform::DispatchQueue;
using testing::Inbox;
using testing::onQueue;

// Consecutive bytes starting at first: nonceOf(9) runs from 9 to 24. Every position differs, so a
// shifted or shortened echo would show. Other sizes serve to build malformed nonces.
Bytes nonceOf(std::uint8_t first, std::size_t size = 16) {
  Bytes nonce(size);
  for (std::size_t i = 0; i < size; ++i) nonce[i] = static_cast<std::uint8_t>(first + i);
  return nonce;
}

// Lays out a packet as four kind characters followed by the nonce, 20 bytes for a well-formed one.
// kind must have at least four characters; the terminating zero is not copied.
Bytes withKind(const char* kind, const Bytes& nonce) {
  Bytes out(kind, kind + 4);
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

TEST(CableDiscoveryPacket, QueryNeedsASixteenByteNonce) {
  // Empty, and one byte to either side of the required sixteen.
  for (std::size_t size : {0, 15, 17}) {
    try {
      CableDiscoveryPacket::query(nonceOf(1, size));
      FAIL() << size;
    } catch (const CorvelError& error) {
      EXPECT_EQ(error.message(), "Invalid discovery nonce.");
    }
  }
  EXPECT_EQ(CableDiscoveryPacket::query(nonceOf(1)), withKind("WQ5Q", nonceOf(1)));
}

TEST(CableDiscoveryPacket, ResponseEchoesTheNonceOfAWellFormedQueryOnly) {
  EXPECT_EQ(CableDiscoveryPacket::response(withKind("WQ5Q", nonceOf(9))), withKind("WQ5A", nonceOf(9)));
  // Wrong lengths (19 and 21 bytes in all), an answer in place of a query, a kind in the wrong
  // case, and nothing at all. Each must give an empty result, not an exception.
  const Bytes refused[] = {
      withKind("WQ5Q", nonceOf(9, 15)),
      withKind("WQ5Q", nonceOf(9, 17)),
      withKind("WQ5A", nonceOf(9)),
      withKind("wq5q", nonceOf(9)),
      Bytes{},
  };
  for (const auto& query : refused) EXPECT_FALSE(CableDiscoveryPacket::response(query)) << query.size();
}

TEST(CableDiscoveryPacket, AcceptsOnlyTheAnswerFromAnotherCableAddressOfTheFamily) {
  WiredAddress v6("en5", "fe80::a", 3), v4("en5", "169.254.10.1", 3);
  Bytes nonce = nonceOf(1);
  Bytes answer = withKind("WQ5A", nonce);
  Bytes otherNonce = nonce;
  // Changes the last byte from 16 to 17, so a comparison that stopped short of the end would
  // wrongly accept it.
  otherNonce[15] ^= 1;
  struct Case {
    Bytes answer;
    Bytes nonce;
    const char* source;
    // The last case binds this to a temporary. Brace initialization of an aggregate keeps that
    // temporary alive as long as the array; giving Case a constructor would end that and leave the
    // reference dangling.
    const WiredAddress& link;
    bool expected;
  };
  // The first two cases are the accepted ones, one per family. The others each spoil one thing,
  // including a source written with a zone suffix and a link whose own address is routable.
  const Case cases[] = {
      {answer, nonce, "fe80::b", v6, true},
      {answer, nonce, "169.254.10.2", v4, true},
      {answer, nonce, "fe80::a", v6, false},           // from the link's own address
      {answer, nonce, "169.254.10.2", v6, false},      // IPv4 source on an IPv6 link
      {answer, nonce, "192.168.1.5", v4, false},       // routable source
      {answer, otherNonce, "fe80::b", v6, false},      // nonce differs in one byte
      {answer, nonceOf(1, 15), "fe80::b", v6, false},  // nonce of another length
      {withKind("WQ5Q", nonce), nonce, "fe80::b", v6, false},
      {Bytes(answer.begin(), answer.end() - 1), nonce, "fe80::b", v6, false},
      {answer, nonce, "fe80::b%en5", v6, false},
      {answer, nonce, "fe80::b", WiredAddress("en5", "2001:db8::1", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CableDiscoveryPacket::accepts(c.answer, c.nonce, c.source, c.link), c.expected)
        << c.source << " on " << c.link.address;
  }
}

class CableDiscoverySocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("test.link.discovery");
  // Loopback lets the socket tests run without a cable. The name lo is the Linux one.
  WiredAddress link{"lo", "127.0.0.1"};
};

TEST_F(CableDiscoverySocketTest, ProbingSocketSendsAndReceivesOnItsLink) {
  std::shared_ptr<CableDiscoverySocket> a, b;
  Inbox<std::pair<Bytes, std::string>> got;
  onQueue(queue, [&] {
    // false asks for the probing form, and port 0 lets the system pick a free port, which
    // localPort then reports.
    a = CableDiscoverySocket::create(link, false, queue, 0);
    b = CableDiscoverySocket::create(link, false, queue, 0);
    b->setOnDatagram([&](Bytes payload, std::string source, std::uint16_t port) {
      EXPECT_EQ(port, a->localPort());
      got.push({std::move(payload), std::move(source)});
    });
    a->send(CableDiscoveryPacket::query(nonceOf(3)), "127.0.0.1", b->localPort());
  });
  // The wait has to be outside onQueue: the handler runs on that queue and could not deliver while
  // a job there was waiting for it.
  ASSERT_TRUE(got.waitFor(1));
  EXPECT_EQ(got.values()[0].first, withKind("WQ5Q", nonceOf(3)));
  EXPECT_EQ(got.values()[0].second, "127.0.0.1");
  // The handler refers to locals of this test, so the sockets are cancelled before those go out of
  // scope.
  onQueue(queue, [&] {
    a->cancel();
    b->cancel();
  });
}

TEST_F(CableDiscoverySocketTest, DropsOversizedDatagramsAndKeepsReading) {
  std::shared_ptr<CableDiscoverySocket> socket;
  Inbox<Bytes> got;
  onQueue(queue, [&] {
    socket = CableDiscoverySocket::create(link, false, queue, 0);
    socket->setOnDatagram([&](Bytes payload, std::string, std::uint16_t) { got.push(std::move(payload)); });
  });
  int sender = wq_discovery_bound("lo", "127.0.0.1", 0, 0);
  // 64 bytes is the largest payload delivered; 65 is one too many.
  Bytes big(65, 1), small(64, 2);
  // The oversized one goes first, so the arrival of the small one shows that reading continued
  // past it.
  ASSERT_EQ(wq_datagram_send(sender, "127.0.0.1", socket->localPort(), big.data(), big.size()), 0);
  ASSERT_EQ(wq_datagram_send(sender, "127.0.0.1", socket->localPort(), small.data(), small.size()), 0);
  ASSERT_TRUE(got.waitFor(1));
  // Exactly one entry: the large datagram was dropped whole, not cut to 64 bytes and passed on.
  EXPECT_EQ(got.values(), std::vector<Bytes>{small});
  wq_socket_close(sender);
  onQueue(queue, [&] { socket->cancel(); });
}

TEST_F(CableDiscoverySocketTest, OwnerThatForgetsItInTheHandlerHearsNothingMore) {
  std::shared_ptr<CableDiscoverySocket> socket;
  Inbox<Bytes> got;
  int sender = wq_discovery_bound("lo", "127.0.0.1", 0, 0);
  onQueue(queue, [&] {
    socket = CableDiscoverySocket::create(link, false, queue, 0);
    socket->setOnDatagram([&](Bytes payload, std::string, std::uint16_t) {
      // Drops the owner's reference while the socket is still in its read loop, with two more
      // datagrams waiting. The loop must end there without touching a destroyed object.
      socket.reset();
      got.push(std::move(payload));
    });
    // Sent while the queue is busy here, so one readiness event finds all three waiting.
    for (std::uint8_t i = 1; i <= 3; ++i) {
      const Bytes datagram(8, i);
      ASSERT_EQ(wq_datagram_send(sender, "127.0.0.1", socket->localPort(), datagram.data(), datagram.size()), 0);
    }
  });
  ASSERT_TRUE(got.waitFor(1));
  // This job waits its turn behind the handler's, so when it returns the reading turn is over and
  // the list below is final.
  onQueue(queue, [&] { EXPECT_EQ(socket, nullptr); });
  EXPECT_EQ(got.values(), std::vector<Bytes>{Bytes(8, 1)});
  wq_socket_close(sender);
}

// A flood is read a turn at a time: a job queued during a turn runs before the next turn.
TEST_F(CableDiscoverySocketTest, JobsQueuedDuringATurnRunBeforeTheNextTurn) {
  std::shared_ptr<CableDiscoverySocket> socket;
  Inbox<int> got;  // each datagram's first byte, and 0 for the job
  int sender = wq_discovery_bound("lo", "127.0.0.1", 0, 0);
  // Eight more than one turn can read, so a second turn is needed.
  const int count = CableDiscoverySocket::readsPerTurn + 8;
  onQueue(queue, [&] {
    socket = CableDiscoverySocket::create(link, false, queue, 0);
    socket->setOnDatagram([&](Bytes payload, std::string, std::uint16_t) {
      // Queued once, at the first datagram, while the list is still empty. The job must not run
      // until this turn ends, so its 0 marks the border between the turns.
      if (got.size() == 0) queue->async([&] { got.push(0); });
      got.push(payload[0]);
    });
    // Sent while the queue is busy here, so the first turn finds them all waiting.
    for (int i = 1; i <= count; ++i) {
      // The number travels in a single byte, so count must stay at 255 or below for the values to
      // match the expected ones.
      const Bytes datagram(8, static_cast<std::uint8_t>(i));
      ASSERT_EQ(wq_datagram_send(sender, "127.0.0.1", socket->localPort(), datagram.data(), datagram.size()), 0);
    }
  });
  // One more than the datagrams, for the job's 0.
  ASSERT_TRUE(got.waitFor(static_cast<std::size_t>(count) + 1));
  std::vector<int> expected;
  for (int i = 1; i <= count; ++i) {
    expected.push_back(i);
    // With a turn of 16 reads, for example, the list would be 1 to 16, then 0, then 17 to 24.
    if (i == CableDiscoverySocket::readsPerTurn) expected.push_back(0);
  }
  EXPECT_EQ(got.values(), expected);
  wq_socket_close(sender);
  onQueue(queue, [&] { socket->cancel(); });
}

// An owner that can answer nothing for now rests the socket from its handler: the turn ends
// there, and what waits is read after the pause.
TEST_F(CableDiscoverySocketTest, RestEndsTheTurnAndReadsTheRestAfterThePause) {
  std::shared_ptr<CableDiscoverySocket> socket;
  Inbox<std::pair<int, std::uint64_t>> got;  // each datagram's first byte and when it was read
  int sender = wq_discovery_bound("lo", "127.0.0.1", 0, 0);
  onQueue(queue, [&] {
    socket = CableDiscoverySocket::create(link, false, queue, 0);
    socket->setOnDatagram([&](Bytes payload, std::string, std::uint16_t) {
      // The time is taken before rest is called, so the gap to the next reading includes the whole
      // pause.
      got.push({payload[0], platform::uptimeNanoseconds()});
      if (payload[0] == 1) {
        socket->rest();
        socket->rest();  // a second call in the same turn changes nothing
      }
    });
    // All three are waiting when the first turn starts, so without the rest they would be read
    // back to back.
    for (std::uint8_t i = 1; i <= 3; ++i) {
      const Bytes datagram(8, i);
      ASSERT_EQ(wq_datagram_send(sender, "127.0.0.1", socket->localPort(), datagram.data(), datagram.size()), 0);
    }
  });
  ASSERT_TRUE(got.waitFor(3));
  const auto values = got.values();
  EXPECT_EQ(values[1].first, 2);
  EXPECT_EQ(values[2].first, 3);
  const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(CableDiscoverySocket::restPause).count();
  // A lower bound only, since a busy machine may resume reading later than the pause demands.
  EXPECT_GE(values[1].second - values[0].second, static_cast<std::uint64_t>(pause));
  wq_socket_close(sender);
  onQueue(queue, [&] { socket->cancel(); });
}

TEST_F(CableDiscoverySocketTest, ServerFormListensOnThePortForTheWholeLink) {
  std::shared_ptr<CableDiscoverySocket> server, prober;
  Inbox<std::pair<Bytes, std::string>> questions, answers;
  std::uint16_t port = 0;
  onQueue(queue, [&] {
    // A free port for the test's server: the real discovery port may be taken on this machine.
    int probe = wq_discovery_bound("lo", "127.0.0.1", 0, 0);
    // The probe was bound to port 0, so this is a number the system found free. The probe must be
    // closed before the server can bind the same port.
    port = static_cast<std::uint16_t>(wq_socket_local_port(probe));
    wq_socket_close(probe);
    server = CableDiscoverySocket::create(link, true, queue, port);
    prober = CableDiscoverySocket::create(link, false, queue, 0);
    server->setOnDatagram([&](Bytes payload, std::string source, std::uint16_t from) {
      // payload and source are copied here, not moved, because the reply on the next line still
      // needs them.
      questions.push({payload, source});
      // The answer goes to the port the question came from, which is the prober's own socket.
      server->send(*CableDiscoveryPacket::response(payload), source, from);
    });
    prober->setOnDatagram([&](Bytes payload, std::string source, std::uint16_t from) {
      // The server form listens on one socket and answers from another, so the sender's port
      // differs from the one that was asked.
      EXPECT_NE(from, port) << "answers come from the reply socket";
      answers.push({std::move(payload), std::move(source)});
    });
    prober->send(CableDiscoveryPacket::query(nonceOf(5)), "127.0.0.1", port);
  });
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_EQ(answers.values()[0].first, withKind("WQ5A", nonceOf(5)));
  onQueue(queue, [&] {
    server->cancel();
    prober->cancel();
  });
}

TEST_F(CableDiscoverySocketTest, CreationFailuresNameTheInterfaceOrTheReplySocket) {
  onQueue(queue, [&] {
    try {
      // No such interface exists, so the message names it; a failing reply socket, below, is
      // worded differently.
      CableDiscoverySocket::create(WiredAddress("wq_no_iface", "169.254.1.1", 0), false, queue, 0);
      ADD_FAILURE() << "created";
    } catch (const CorvelError& error) {
      EXPECT_EQ(error.message(), "Cable discovery on wq_no_iface: No such device or address");
    }
    try {
      CableDiscoverySocket::create(WiredAddress("lo", "127.0.0.9"), true, queue, 0);
    } catch (const CorvelError& error) {
      ADD_FAILURE() << error.message();
    }
    // The reply socket binds to the link address, which lo does not carry.
    int before = testing::openDescriptors();
    try {
      CableDiscoverySocket::create(WiredAddress("lo", "169.254.77.1"), true, queue, 0);
      ADD_FAILURE() << "created";
    } catch (const CorvelError& error) {
      EXPECT_EQ(error.message(), "Cable discovery reply: Cannot assign requested address");
    }
    // An earlier test's sockets may still be closing on its queue: the count may only fall.
    EXPECT_LE(testing::openDescriptors(), before);
  });
}

TEST_F(CableDiscoverySocketTest, CancelledSocketIgnoresSendsAndSecondCancel) {
  onQueue(queue, [&] {
    auto socket = CableDiscoverySocket::create(link, false, queue, 0);
    int calls = 0;
    socket->setOnDatagram([&](Bytes, std::string, std::uint16_t) { ++calls; });
    socket->cancel();
    EXPECT_TRUE(socket->isClosed());
    // The address cannot be parsed, so the absence of an exception shows that a closed socket
    // returns before looking at it.
    EXPECT_NO_THROW(socket->send(CableDiscoveryPacket::query(nonceOf(1)), "not an address", 1));
    // Cancelling again must be harmless, since an owner may cancel a socket that has already been
    // closed.
    socket->cancel();
    EXPECT_EQ(calls, 0);
  });
}

TEST_F(CableDiscoverySocketTest, SendFailuresSayWhatTheSystemSaid) {
  onQueue(queue, [&] {
    auto socket = CableDiscoverySocket::create(link, false, queue, 0);
    try {
      // One byte over the 64-byte limit, which makes the send fail whatever the state of the
      // network.
      socket->send(Bytes(65, 1), "127.0.0.1", 9);
      ADD_FAILURE() << "sent";
    } catch (const LocalNetworkBlocked&) {
      // Caught apart from the general error, so a refusal by the local network cannot pass for the
      // expected message.
      ADD_FAILURE() << "not a blocked network";
    } catch (const CorvelError& error) {
      EXPECT_EQ(error.message(), "Cable discovery: Invalid argument");
    }
    socket->cancel();
  });
}

}  // namespace
}  // namespace olvani
