/*
 * Runs the wq_ socket functions over the loopback interface and checks their exact return values:
 * zero or a positive result on success, a negated errno value on failure. Stream tests start from
 * a listener on a port the system picks, read that port back and connect to it; connectedPair does
 * this for the tests that need both ends. Datagram tests use a receiver and a sender that stay
 * non-blocking, so an empty queue shows up as -EAGAIN instead of a wait. The last test covers how
 * such a code becomes a SocketError with a message and a timeout flag.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/link/sockets/CableSockets.h"
#include "shared/link/sockets/SocketError.h"

namespace olvani {
namespace {

// Closes a descriptor at the end of a test, whatever path it takes.
struct Fd {
  int fd = -1;
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    // A wq_ call that failed leaves its negative error code in fd, so the same check skips both
    // that and the -1 of a descriptor given away.
    if (fd >= 0) close(fd);
  }
  // Lets an Fd be passed straight to the socket calls. Ownership stays here, so the number must
  // not be closed elsewhere unless fd is then set to -1.
  operator int() const { return fd; }
};

struct Pair {
  Fd listener, client, server;
};

// A connected pair over loopback at address.
Pair connectedPair(const char* address) {
  // Port 0 lets the system choose a free port. The last argument is 1 for a socket that is to
  // accept and 0 for one that is to connect.
  Fd listener(wq_socket_bound("lo", address, 0, 1));
  EXPECT_GE(listener.fd, 0);
  Fd client(wq_socket_bound("lo", address, 0, 0));
  EXPECT_GE(client.fd, 0);
  EXPECT_EQ(wq_socket_connect(client, address, static_cast<std::uint16_t>(wq_socket_local_port(listener))), 0);
  int server = -EAGAIN;
  // The listener does not block, so an accept that comes too early gives -EAGAIN. Up to 1000 tries
  // with 1 ms between them wait for about a second; any other result ends the loop at once.
  for (int i = 0; i < 1000 && server == -EAGAIN; ++i) {
    server = wq_socket_accept(listener, "lo", address);
    if (server == -EAGAIN) usleep(1000);
  }
  EXPECT_GE(server, 0);
  Pair pair{Fd(listener.fd), Fd(client.fd), Fd(server)};
  // The pair owns the descriptors now. Without this the local destructors would close them on
  // return and the pair would hold dead numbers.
  listener.fd = client.fd = -1;
  return pair;
}

TEST(CableSockets, SelfTestPassesOnLoopback) {
  EXPECT_EQ(wq_socket_self_test(), 0);
}

TEST(CableSockets, BoundRefusesBadInterfaceAndAddressTexts) {
  struct Case {
    const char* interface;
    const char* address;
    int expected;
  };
  // Every row has one bad argument. Only a bare numeric address is taken: a scope suffix,
  // brackets, a host name and a trailing space are each refused.
  const Case cases[] = {
      {"wq_no_iface", "127.0.0.1", -ENXIO},
      {nullptr, "127.0.0.1", -ENXIO},
      {"lo", "::1%lo", -EINVAL},
      {"lo", "[::1]", -EINVAL},
      {"lo", "localhost", -EINVAL},
      {"lo", nullptr, -EINVAL},
      {"lo", "", -EINVAL},
      {"lo", "127.0.0.1 ", -EINVAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wq_socket_bound(c.interface, c.address, 0, 0), c.expected)
        << (c.interface ? c.interface : "(null)") << " " << (c.address ? c.address : "(null)");
    // Datagram sockets must refuse the same texts with the same codes, so both functions have to
    // agree on what a valid interface and address are.
    EXPECT_EQ(wq_discovery_bound(c.interface, c.address, 0, 0), c.expected == -ENXIO ? -ENXIO : -EINVAL);
  }
}

TEST(CableSockets, BoundSocketIsNonBlockingCloseOnExecAndTiedToTheInterface) {
  Fd fd(wq_socket_bound("lo", "127.0.0.1", 0, 0));
  ASSERT_GE(fd.fd, 0);
  EXPECT_EQ(wq_socket_bound_index(fd), static_cast<int>(if_nametoindex("lo")));
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(CableSockets, LinkLocalIPv6WithoutAnIndexIsRefused) {
  // A scoped address needs the interface's index; an unknown interface has none.
  EXPECT_EQ(wq_socket_bound("wq_no_iface", "fe80::1", 0, 0), -ENXIO);
  Fd fd(wq_discovery_bound("lo", "::1", 0, 0));
  ASSERT_GE(fd.fd, 0);
  char byte = 1;
  // The socket is IPv6 like the destination, so -EINVAL comes from the scope suffix and not from a
  // family mismatch, which would give -EAFNOSUPPORT.
  EXPECT_EQ(wq_datagram_send(fd, "fe80::1%lo", 9, &byte, 1), -EINVAL);
}

TEST(CableSockets, ConnectToTheOtherFamilyIsRefused) {
  Fd fd(wq_socket_bound("lo", "127.0.0.1", 0, 0));
  ASSERT_GE(fd.fd, 0);
  EXPECT_EQ(wq_socket_connect(fd, "::1", 9), -EAFNOSUPPORT);
}

TEST(CableSockets, ConnectToAClosedPortIsRefused) {
  int port;
  {
    // The inner scope closes this listener again, which leaves a port number that was just free
    // and that no one is expected to listen on.
    Fd probe(wq_socket_bound("lo", "127.0.0.1", 0, 1));
    port = wq_socket_local_port(probe);
  }
  Fd fd(wq_socket_bound("lo", "127.0.0.1", 0, 0));
  EXPECT_EQ(wq_socket_connect(fd, "127.0.0.1", static_cast<std::uint16_t>(port)), -ECONNREFUSED);
}

TEST(CableSockets, ConnectedSocketsBlockAndExchangeBytes) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    Pair pair = connectedPair(address);
    // Sockets start out non-blocking, but once connected or accepted they must block, because the
    // read and write calls wait for their data.
    EXPECT_FALSE(fcntl(pair.client, F_GETFL) & O_NONBLOCK) << address;
    EXPECT_FALSE(fcntl(pair.server, F_GETFL) & O_NONBLOCK) << address;
    EXPECT_TRUE(fcntl(pair.server, F_GETFD) & FD_CLOEXEC) << address;
    EXPECT_EQ(wq_socket_write(pair.client, "abc", 3), 0);
    // Zeroed so that the three received bytes are followed by a terminator for the string
    // comparison. The read returns 3 without waiting for all 8 bytes.
    char buffer[8] = {};
    EXPECT_EQ(wq_socket_read(pair.server, buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
  }
}

TEST(CableSockets, ConnectTimesOutWhenTheListenerTakesNoMore) {
  // A listener that never accepts: once its queue is full, further handshakes get no answer.
  Fd listener(wq_socket_bound("lo", "127.0.0.1", 0, 1));
  auto port = static_cast<std::uint16_t>(wq_socket_local_port(listener));
  // Keeps each connected client open so the queue stays full. The unique_ptr matters: if the
  // vector copied Fd objects while growing, destroying the old ones would close descriptors still
  // in use.
  std::vector<std::unique_ptr<Fd>> clients;
  int result = 0;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3 * wq_listen_backlog && result == 0; ++i) {
    clients.push_back(std::make_unique<Fd>(wq_socket_bound("lo", "127.0.0.1", 0, 0)));
    // Restarted before each attempt, so the measured time covers only the last connect, the one
    // that failed, and not the quick ones before it.
    began = std::chrono::steady_clock::now();
    result = wq_socket_connect(*clients.back(), "127.0.0.1", port);
  }
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(result, -ETIMEDOUT);
  // Allows 100 ms less than the full time-out, so small timing differences do not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(wq_connect_timeout_ms - 100));
}

TEST(CableSockets, AcceptWithNothingPendingGivesEagain) {
  Fd listener(wq_socket_bound("lo", "127.0.0.1", 0, 1));
  EXPECT_EQ(wq_socket_accept(listener, "lo", "127.0.0.1"), -EAGAIN);
}

TEST(CableSockets, AcceptOfAConnectionToAnotherAddressClosesIt) {
  Fd listener(wq_socket_bound("lo", "127.0.0.1", 0, 1));
  Fd client(wq_socket_bound("lo", "127.0.0.1", 0, 0));
  ASSERT_EQ(wq_socket_connect(client, "127.0.0.1", static_cast<std::uint16_t>(wq_socket_local_port(listener))), 0);
  // Gives the connection time to reach the listener's queue; an accept before that would give
  // -EAGAIN instead of the refusal.
  usleep(20'000);
  // The listener expects connections at 127.0.0.2; this one reached 127.0.0.1.
  EXPECT_EQ(wq_socket_accept(listener, "lo", "127.0.0.2"), -EADDRNOTAVAIL);
  char byte;
  EXPECT_EQ(wq_socket_read(client, &byte, 1), 0);  // closed by the refusing side
}

TEST(CableSockets, ReadAndWriteArguments) {
  Pair pair = connectedPair("127.0.0.1");
  char byte = 0;
  // Reading zero bytes is an error because a result of 0 means the end of the stream, as after the
  // shutdown below. Writing zero bytes succeeds, even from a null pointer.
  EXPECT_EQ(wq_socket_read(pair.server, &byte, 0), -EINVAL);
  EXPECT_EQ(wq_socket_read(pair.server, nullptr, 1), -EINVAL);
  EXPECT_EQ(wq_socket_write(pair.client, nullptr, 0), 0);
  EXPECT_EQ(wq_socket_write(pair.client, nullptr, 1), -EINVAL);
  EXPECT_EQ(wq_socket_shutdown(pair.client), 0);
  EXPECT_EQ(wq_socket_read(pair.server, &byte, 1), 0);
}

TEST(CableSockets, ReadThatWaitsOutItsTimeOutGivesEagain) {
  Pair pair = connectedPair("127.0.0.1");
  // The same option the functions set to 15 s, shortened so the test does not wait that long.
  timeval shortWait{0, 100'000};
  ASSERT_EQ(setsockopt(pair.server, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait), 0);
  char byte;
  int result = static_cast<int>(wq_socket_read(pair.server, &byte, 1));
  EXPECT_EQ(result, -EAGAIN);
  EXPECT_TRUE(socketError(result, "Receive on lo").isTimeout());
}

TEST(CableSockets, WriteToAResetConnectionFailsWithoutSignal) {
  Pair pair = connectedPair("127.0.0.1");
  // Lingering switched on with a time of zero makes close send a reset instead of an orderly end
  // of stream.
  linger hard{1, 0};
  setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(pair.client.fd);
  // Stops the destructor from closing the number a second time, when it may already belong to
  // another descriptor.
  pair.client.fd = -1;
  usleep(20'000);
  std::vector<char> data(4096, 'x');
  // If the write raised SIGPIPE, its default action would end the whole test program here.
  int result = wq_socket_write(pair.server, data.data(), data.size());
  // Which of the two codes comes back depends on whether the reset is reported by this write or
  // was already noted on the socket.
  EXPECT_TRUE(result == -ECONNRESET || result == -EPIPE) << result;
}

TEST(CableSockets, PeerAddressNeedsRoomForItsFamily) {
  Pair v6 = connectedPair("::1");
  char text[wq_address_text_size];
  // The size is checked against the longest text of the family, terminator included, not against
  // the actual address: "::1" would fit in 4 bytes, yet 45 is refused and 46 accepted. For IPv4
  // the limit is 16.
  EXPECT_EQ(wq_socket_peer_address(v6.server, text, 45), -EINVAL);
  EXPECT_EQ(wq_socket_peer_address(v6.server, text, 46), 0);
  EXPECT_STREQ(text, "::1");
  EXPECT_EQ(wq_socket_peer_address(v6.server, nullptr, 46), -EINVAL);
  Pair v4 = connectedPair("127.0.0.1");
  EXPECT_EQ(wq_socket_peer_address(v4.server, text, 15), -EINVAL);
  EXPECT_EQ(wq_socket_peer_address(v4.server, text, 16), 0);
  EXPECT_STREQ(text, "127.0.0.1");
}

TEST(CableSockets, LocalPortOfANonSocketFails) {
  int pipes[2];
  // A pipe end is a valid descriptor that is not a socket, so the expected code is ENOTSOCK and
  // not EBADF.
  ASSERT_EQ(pipe(pipes), 0);
  EXPECT_EQ(wq_socket_local_port(pipes[0]), -ENOTSOCK);
  EXPECT_EQ(wq_socket_bound_index(pipes[0]), -ENOTSOCK);
  close(pipes[0]);
  close(pipes[1]);
}

// Two datagram sockets on loopback: a receiver on a temporary port and a sender.
struct Datagrams {
  Fd receiver{wq_discovery_bound("lo", "127.0.0.1", 0, 0)};
  Fd sender{wq_discovery_bound("lo", "127.0.0.1", 0, 0)};
  std::uint16_t port() const { return static_cast<std::uint16_t>(wq_socket_local_port(receiver)); }
  unsigned index() const { return if_nametoindex("lo"); }

  ssize_t receive(std::size_t capacity, unsigned expectedIndex, std::string* source = nullptr,
                  std::uint16_t* sourcePort = nullptr) {
    std::vector<char> buffer(capacity + 1);
    char text[wq_address_text_size];
    std::uint16_t from = 0;
    ssize_t r = wq_discovery_receive(receiver, expectedIndex, buffer.data(), capacity, text, sizeof text, &from);
    // text is filled in only by a successful receive, so it must not be read after an error.
    if (r >= 0 && source) *source = text;
    if (sourcePort) *sourcePort = from;
    return r;
  }
};

TEST(CableSockets, DatagramLengthLimits) {
  Datagrams d;
  ASSERT_GE(d.receiver.fd, 0);
  ASSERT_GE(d.sender.fd, 0);
  // One byte more than the largest datagram. Each case sends a prefix of it: up to 1200 bytes as a
  // plain datagram, up to 64 as a discovery one.
  std::vector<char> data(1201, 'd');
  struct Case {
    bool discovery;
    std::size_t length;
    int expected;
  };
  const Case cases[] = {
      {false, 1201, -EINVAL}, {false, 0, -EINVAL}, {false, 1200, 0}, {false, 1, 0},
      {true, 65, -EINVAL},    {true, 0, -EINVAL},  {true, 64, 0},    {true, 20, 0},
  };
  for (const auto& c : cases) {
    int r = c.discovery ? wq_discovery_send(d.sender, "127.0.0.1", d.port(), data.data(), c.length)
                        : wq_datagram_send(d.sender, "127.0.0.1", d.port(), data.data(), c.length);
    EXPECT_EQ(r, c.expected) << c.discovery << " " << c.length;
    // Taking each accepted datagram off the queue at once keeps the next case from receiving this
    // one's bytes.
    if (r == 0) {
      EXPECT_EQ(d.receive(wq_datagram_max, d.index()), static_cast<ssize_t>(c.length));
    }
  }
  EXPECT_EQ(wq_datagram_send(d.sender, "127.0.0.1", 0, data.data(), 1), -EINVAL);
  EXPECT_EQ(wq_datagram_send(d.sender, "127.0.0.1", d.port(), nullptr, 1), -EINVAL);
  EXPECT_EQ(wq_datagram_send(d.sender, "::1", d.port(), data.data(), 1), -EAFNOSUPPORT);
}

TEST(CableSockets, ReceiveReportsSourceAndRefusesBadArguments) {
  Datagrams d;
  EXPECT_EQ(d.receive(64, d.index()), -EAGAIN);
  ASSERT_EQ(wq_discovery_send(d.sender, "127.0.0.1", d.port(), "WQ5Q", 4), 0);
  std::string source;
  std::uint16_t sourcePort = 0;
  EXPECT_EQ(d.receive(64, d.index(), &source, &sourcePort), 4);
  EXPECT_EQ(source, "127.0.0.1");
  EXPECT_EQ(sourcePort, wq_socket_local_port(d.sender));

  char buffer[8], text[wq_address_text_size];
  std::uint16_t port;
  struct Case {
    void* buffer;
    std::size_t capacity;
    char* text;
    std::size_t textSize;
    std::uint16_t* port;
    unsigned index;
  };
  // Each row spoils a single argument, such as 15 bytes of text where IPv4 needs 16. No datagram
  // is waiting, so a check left out would show as -EAGAIN instead of -EINVAL.
  const Case cases[] = {
      {buffer, 0, text, sizeof text, &port, 1},  {buffer, 1201, text, sizeof text, &port, 1},
      {nullptr, 8, text, sizeof text, &port, 1}, {buffer, 8, nullptr, sizeof text, &port, 1},
      {buffer, 8, text, 15, &port, 1},           {buffer, 8, text, sizeof text, nullptr, 1},
      {buffer, 8, text, sizeof text, &port, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wq_discovery_receive(d.receiver, c.index, c.buffer, c.capacity, c.text, c.textSize, c.port), -EINVAL);
  }
}

TEST(CableSockets, ReceiveDropsTruncatedAndForeignDatagrams) {
  Datagrams d;
  // One byte over the discovery limit, so it has to go out through wq_datagram_send. Receiving it
  // with room for 64 must report the cut instead of returning a shortened payload.
  std::vector<char> data(65, 'x');
  ASSERT_EQ(wq_datagram_send(d.sender, "127.0.0.1", d.port(), data.data(), data.size()), 0);
  EXPECT_EQ(d.receive(64, d.index()), -EMSGSIZE);
  EXPECT_EQ(d.receive(64, d.index()), -EAGAIN);  // consumed
  ASSERT_EQ(wq_datagram_send(d.sender, "127.0.0.1", d.port(), data.data(), 4), 0);
  // An index other than that of the interface the datagram came in on makes it foreign.
  EXPECT_EQ(d.receive(64, d.index() + 1000), -EACCES);
  EXPECT_EQ(d.receive(64, d.index()), -EAGAIN);  // consumed too
}

TEST(CableSockets, IPv6SourceNeedsALongTextBuffer) {
  Fd receiver(wq_discovery_bound("lo", "::1", 0, 0));
  Fd sender(wq_discovery_bound("lo", "::1", 0, 0));
  ASSERT_GE(receiver.fd, 0);
  auto port = static_cast<std::uint16_t>(wq_socket_local_port(receiver));
  ASSERT_EQ(wq_discovery_send(sender, "::1", port, "ab", 2), 0);
  char buffer[8], text[wq_address_text_size];
  std::uint16_t from;
  // 45 bytes would do for an IPv4 source, but an IPv6 socket needs 46, however short the actual
  // address is.
  EXPECT_EQ(wq_discovery_receive(receiver, if_nametoindex("lo"), buffer, 8, text, 45, &from), -EINVAL);
}

TEST(CableSockets, DiscoveryBoundRefusesAJoinFlagAboveOne) {
  EXPECT_EQ(wq_discovery_bound("lo", "127.0.0.1", 0, 2), -EINVAL);
  EXPECT_EQ(wq_discovery_bound("lo", "127.0.0.1", 0, -1), -EINVAL);
}

TEST(SocketError, ReadsPrefixSystemTextAndNumber) {
  SocketError error = socketError(-EADDRINUSE, "Listen on en5 \u2014 169.254.1.2");
  // The message shows the errno value as a positive number, while code() keeps the negative sign.
  // The prefix passes through unchanged, including its non-ASCII dash.
  EXPECT_EQ(error.message(), "Listen on en5 \u2014 169.254.1.2: Address already in use (98).");
  EXPECT_EQ(error.code(), -EADDRINUSE);
  EXPECT_FALSE(error.isTimeout());
  EXPECT_TRUE(socketError(-EAGAIN, "Receive on en5").isTimeout());
  EXPECT_TRUE(socketError(-ETIMEDOUT, "Connect to fe80::1").isTimeout());
  EXPECT_FALSE(SocketError("Invalid or concurrent socket read.").isTimeout());
}

}  // namespace
}  // namespace olvani
