// The pointer channel on real sockets: sender to receiver over loopback (IPv4 and IPv6), the
// receiver's batching and refusals, construction failures, and the whole channel across the
// cable fixture's two network namespaces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

#include "shared/channels/CursorReceiver.h"
#include "shared/channels/CursorSender.h"
#include "shared/channels/DatagramSocket.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/SecureChannel.h"
#include "tests/channels/ChannelTestSupport.h"
#include "tests/support/NetnsFixture.h"

namespace olvani {
namespace {

using testing::CableFamily;
using testing::eventually;
using testing::Inbox;
using testing::LoopbackFamily;
using testing::QueueGate;
using testing::stopAndWait;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

[[maybe_unused]] auto* const threadsGone =
    ::testing::AddGlobalTestEnvironment(new testing::ThreadsGoneAtExit("olvani.cursor"));

Bytes key() {
  return Bytes(32, 0xC3);
}

// The n-th position of a run: x tells them apart.
CursorPosition nth(int n) {
  return CursorPosition(n / 64.0, 0.5, true);
}

int indexOf(const CursorPosition& position) {
  return static_cast<int>(position.x * 64.0 + 0.5);
}

// The Host's side of a test, sending by hand: a socket on the host address and its own cipher,
// so that tests decide exactly what arrives and in which order.
struct HandSender {
  HandSender(const WiredAddress& link, std::string viewer, std::uint16_t port)
      : socket(openDatagramSocket(link, "test socket")), viewer(std::move(viewer)), port(port) {}

  void send(ByteView datagram) const {
    ASSERT_EQ(wq_datagram_send(socket->fd, viewer.c_str(), port, datagram.data(), datagram.size()), 0);
  }
  void sendPosition(const CursorPosition& position) { send(cipher.seal(position)); }

  std::shared_ptr<DiscoveryHandle> socket;
  std::string viewer;
  std::uint16_t port;
  CursorCipher cipher{key()};
};

// A receiver on loopback, the Host's hand sender beside it, and what the receiver delivered.
struct LoopbackChannel {
  explicit LoopbackChannel(const LoopbackFamily& family) : family(family) {
    receiver = CursorReceiver::create(WiredAddress("lo", family.viewer), family.host, key(),
                                      [this](const CursorPosition& position) { received.push(position); });
    hand = std::make_unique<HandSender>(WiredAddress("lo", family.host), family.viewer, receiver->port());
  }
  ~LoopbackChannel() {
    // After the stop has run on the queue no callback can reach this object.
    receiver->stop();
    receiver->queue()->sync([] {});
  }

  std::shared_ptr<CursorSender> sender() const {
    return CursorSender::create(WiredAddress("lo", family.host), family.viewer, receiver->port(), key());
  }

  // Waits for count callbacks, then for the receive queue to finish whatever it was doing,
  // and returns the indices delivered.
  std::vector<int> deliveredAfter(std::size_t count) {
    EXPECT_TRUE(received.waitFor(count)) << "only " << received.values().size() << " of " << count;
    receiver->queue()->sync([] {});
    std::vector<int> indices;
    for (const auto& position : received.values()) indices.push_back(indexOf(position));
    return indices;
  }

  LoopbackFamily family;
  Inbox<CursorPosition> received;
  std::shared_ptr<CursorReceiver> receiver;
  std::unique_ptr<HandSender> hand;
};

class CursorLoopback : public ::testing::TestWithParam<LoopbackFamily> {
 protected:
  LoopbackChannel channel{GetParam()};
};

TEST_P(CursorLoopback, SenderReachesTheReceiverAndTheLastUpdateArrives) {
  ASSERT_GT(channel.receiver->port(), 0);
  auto sender = channel.sender();
  sender->update(CursorPosition(0.25, 0.75, true));
  ASSERT_TRUE(channel.received.waitFor(1));
  EXPECT_EQ(channel.received.values()[0].data(), CursorPosition(0.25, 0.75, true).data());

  // A burst: whatever is coalesced on the way, the last position is the last one delivered.
  for (int i = 1; i <= 40; ++i) sender->update(nth(i));
  EXPECT_TRUE(eventually([&] { return indexOf(channel.received.values().back()) == 40; }))
      << "the last position never arrived";
  stopAndWait(*sender);
}

TEST_P(CursorLoopback, TenWaitingDatagramsGiveOneCallbackWithTheLast) {
  {
    QueueGate gate(*channel.receiver->queue());
    for (int i = 1; i <= 10; ++i) channel.hand->sendPosition(nth(i));
  }
  EXPECT_EQ(channel.deliveredAfter(1), std::vector<int>{10});
}

TEST_P(CursorLoopback, FortyWaitingDatagramsAreReadThirtyTwoPerWakeUp) {
  {
    QueueGate gate(*channel.receiver->queue());
    for (int i = 1; i <= 40; ++i) channel.hand->sendPosition(nth(i));
  }
  EXPECT_EQ(channel.deliveredAfter(2), (std::vector<int>{32, 40}));
}

// An oversized datagram arrives cut short: it is skipped, and it uses up one of the 32 reads.
TEST_P(CursorLoopback, TruncatedDatagramIsSkippedAndCounted) {
  {
    QueueGate gate(*channel.receiver->queue());
    channel.hand->send(Bytes(100, 0));
    for (int i = 1; i <= 32; ++i) channel.hand->sendPosition(nth(i));
  }
  EXPECT_EQ(channel.deliveredAfter(2), (std::vector<int>{31, 32}));
}

// A forged datagram claiming the highest sequence number, or an authentic one carrying a bad
// plaintext, must not shut out the genuine positions after it.
TEST_P(CursorLoopback, RefusedDatagramsDoNotBlockLaterGenuineOnes) {
  Bytes forged = channel.hand->cipher.seal(nth(1));
  storeBE64(forged.data() + 4, std::numeric_limits<std::uint64_t>::max());
  DatagramCipher raw(key(), cursorDatagramLabel, CursorPosition::size);
  Bytes badPlaintext;
  for (int i = 0; i < 1000; ++i) badPlaintext = raw.seal(Bytes{9, 9, 9, 9, 9, 9});
  channel.hand->send(forged);
  channel.hand->send(badPlaintext);
  channel.hand->sendPosition(nth(2));
  EXPECT_EQ(channel.deliveredAfter(1), std::vector<int>{2});
}

TEST_P(CursorLoopback, NothingIsDeliveredAfterStop) {
  channel.hand->sendPosition(nth(1));
  ASSERT_EQ(channel.deliveredAfter(1), std::vector<int>{1});
  channel.receiver->stop();
  channel.receiver->queue()->sync([] {});
  channel.hand->sendPosition(nth(2));
  // A wake-up the datagram caused would have been queued by now or never: either way it must
  // find the receiver stopped.
  channel.receiver->queue()->sync([] {});
  EXPECT_EQ(channel.received.values().size(), 1u);
}

TEST_P(CursorLoopback, SenderSendsNothingAfterStop) {
  auto sender = channel.sender();
  sender->update(nth(1));
  ASSERT_TRUE(channel.received.waitFor(1));
  {
    // The update waits in the mailbox behind the gate; stop drops it and refuses the next.
    QueueGate gate(*sender->queue());
    sender->update(nth(2));
    sender->stop();
    sender->update(nth(3));
  }
  stopAndWait(*sender);
  // The hand's own sequence starts at 1, which the receiver has used: its first position is
  // refused, its second arrives only if the sender sent nothing more.
  channel.hand->sendPosition(nth(4));
  channel.hand->sendPosition(nth(5));
  EXPECT_EQ(channel.deliveredAfter(2), (std::vector<int>{1, 5}));
}

INSTANTIATE_TEST_SUITE_P(CursorChannel, CursorLoopback, ::testing::ValuesIn(testing::loopbackFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// Loopback carries 127.0.0.0/8 whole, so a second IPv4 source needs no set-up; IPv6 loopback
// has ::1 alone, so that family's case runs across the namespaces below.
TEST(CursorChannel, AuthenticDatagramFromAnotherAddressIsDropped) {
  LoopbackChannel channel(testing::loopbackFamilies[0]);
  HandSender foreign(WiredAddress("lo", "127.0.0.2"), "127.0.0.1", channel.receiver->port());
  {
    QueueGate gate(*channel.receiver->queue());
    channel.hand->sendPosition(nth(1));
    // Same key, newer sequence number: only the source address gives it away.
    channel.hand->cipher.seal(nth(99));
    foreign.send(channel.hand->cipher.seal(nth(2)));
  }
  EXPECT_EQ(channel.deliveredAfter(1), std::vector<int>{1});
}

TEST(CursorChannel, ConstructionFailuresNameTheirCause) {
  auto receive = [](const CursorPosition&) {};
  const WiredAddress good("lo", "127.0.0.1");
  const WiredAddress noInterface("olvnone0", "127.0.0.1");
  const WiredAddress notNumeric("lo", "localhost");
  auto expectThrow = [](auto make, const char* text) {
    EXPECT_THAT(make, ThrowsMessage<CorvelError>(StrEq(text))) << text;
  };
  // A link whose interface cannot be found gives no receiver (the engine then announces port 0).
  expectThrow([&] { CursorReceiver::create(noInterface, "127.0.0.1", key(), receive); },
              "Could not open the cable cursor channel.");
  expectThrow([&] { CursorReceiver::create(notNumeric, "127.0.0.1", key(), receive); },
              "Could not open the cable cursor channel.");
  expectThrow([&] { CursorReceiver::create(good, "127.0.0.1", Bytes(31, 1), receive); }, "Invalid cursor key.");
  // The socket comes before the key.
  expectThrow([&] { CursorReceiver::create(noInterface, "127.0.0.1", Bytes(31, 1), receive); },
              "Could not open the cable cursor channel.");
  // The port is checked before anything is opened.
  expectThrow([&] { CursorSender::create(noInterface, "127.0.0.1", 0, Bytes(31, 1)); }, "Invalid cursor port.");
  expectThrow([&] { CursorSender::create(noInterface, "127.0.0.1", 9, key()); },
              "Could not open the cable cursor channel.");
  expectThrow([&] { CursorSender::create(good, "127.0.0.1", 9, Bytes(33, 1)); }, "Invalid cursor key.");
}

// A suite of its own, so a process of its own: a queue thread that an earlier test released can
// still be ending, and would move the count under this test.
TEST(CursorReceiverThreads, ReleasingAReceiverWithoutStopLeavesNoThreadBehind) {
  const std::size_t before = platform::DispatchQueue::liveThreads();
  {
    auto receiver = CursorReceiver::create(WiredAddress("lo", "127.0.0.1"), "127.0.0.1", key(), {});
    HandSender hand(WiredAddress("lo", "127.0.0.1"), "127.0.0.1", receiver->port());
    hand.sendPosition(nth(1));
  }
  EXPECT_TRUE(eventually([&] { return platform::DispatchQueue::liveThreads() == before; }))
      << platform::DispatchQueue::liveThreads() << " threads, " << before << " before";
}

// ---- Across the cable: two network namespaces joined by a veth pair ----------------------

class CursorAcrossTheCable : public ::testing::TestWithParam<CableFamily> {};

TEST_P(CursorAcrossTheCable, SenderReachesTheReceiverAndAForeignSourceIsDropped) {
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  const auto& family = GetParam();
  const std::string viewerAddress = net->viewer.*family.address;
  const std::string hostAddress = net->host.*family.address;
  ASSERT_EQ(net->run(net->host.ns,
                     std::string("ip addr add ") + family.foreign + family.prefix + " dev " + net->host.interface),
            0);

  Inbox<CursorPosition> received;
  std::shared_ptr<CursorReceiver> receiver;
  {
    testing::InNamespace inside(net->viewer.ns);
    ASSERT_TRUE(inside.entered());
    receiver = CursorReceiver::create(WiredAddress(net->viewer.interface, viewerAddress), hostAddress, key(),
                                      [&](const CursorPosition& position) { received.push(position); });
  }
  std::shared_ptr<CursorSender> sender;
  std::unique_ptr<HandSender> foreign;
  {
    testing::InNamespace inside(net->host.ns);
    ASSERT_TRUE(inside.entered());
    sender =
        CursorSender::create(WiredAddress(net->host.interface, hostAddress), viewerAddress, receiver->port(), key());
    foreign = std::make_unique<HandSender>(WiredAddress(net->host.interface, family.foreign), viewerAddress,
                                           receiver->port());
  }

  sender->update(nth(1));
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_EQ(indexOf(received.values()[0]), 1);

  // Authentic and newer, but from an address that is not the Host's: dropped. The sender's
  // next position, sealed after it, still arrives.
  {
    CursorCipher twin(key());
    for (int i = 0; i < 5; ++i) twin.seal(nth(50));
    foreign->send(twin.seal(nth(60)));
  }
  sender->update(nth(2));
  ASSERT_TRUE(received.waitFor(2));
  receiver->queue()->sync([] {});
  std::vector<int> indices;
  for (const auto& position : received.values()) indices.push_back(indexOf(position));
  EXPECT_EQ(indices, (std::vector<int>{1, 2}));

  stopAndWait(*sender);
  receiver->stop();
  receiver->queue()->sync([] {});
}

INSTANTIATE_TEST_SUITE_P(CursorChannel, CursorAcrossTheCable, ::testing::ValuesIn(testing::cableFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace olvani
