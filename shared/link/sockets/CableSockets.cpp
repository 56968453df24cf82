/*
 * Opens, connects, accepts and uses TCP and datagram sockets that are tied to one network
 * interface, turning system failures into negated errno values. Address text passes through one
 * parser that also sets the IPv6 scope, and descriptors opened here leave through a closing helper
 * when a later set-up step fails. A TCP client is made by the bound call and then connected; a
 * listener is made by the same call and handed to accept. Datagram sockets ask the kernel for
 * arrival information when they are created, and the receive call depends on it to reject other
 * interfaces. The self-test at the end runs the TCP path over loopback in that order.
 */
#include "shared/link/sockets/CableSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The ff02 prefix is IPv6 link-local multicast scope, so routers do not forward what is sent to
// this group.
constexpr const char* discoveryGroup = "ff02::114";

// Falls back to -EIO when errno is not positive, so a failure can never come back as 0 and pass
// for success in the callers' r < 0 checks.
int negErrno() {
  return errno > 0 ? -errno : -EIO;
}

// Closes fd and passes result on: the one way out of a function that opened a descriptor.
int closeWith(int fd, int result) {
  // Callers write closeWith(fd, negErrno()): the argument is evaluated before this close runs, so
  // close cannot replace the errno being reported.
  close(fd);
  return result;
}

// The scope comes from the interface index alone, so text such as "fe80::1%eth0" or "[::1]" is
// turned away before parsing.
bool hasZoneOrBrackets(const char* text) {
  return std::strpbrk(text, "%[]") != nullptr;
}

// A numeric address text, a port and an interface index as a socket address. IPv6 link-local
// and multicast addresses are scoped to the index, which must then be known.
int socket_address(const char* text, std::uint16_t port, unsigned index, sockaddr_storage& out, socklen_t& length) {
  // Zeroing first leaves the IPv6 scope and flow fields at 0 for addresses that need no scope.
  std::memset(&out, 0, sizeof out);
  if (text == nullptr || hasZoneOrBrackets(text)) return -EINVAL;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return 0;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) != 1) return -EINVAL;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  const std::uint8_t* bytes = v6->sin6_addr.s6_addr;
  // fe80::/10 is the first ten bits: for fe80 and febf the second byte masked with 0xC0 gives 0x80
  // and matches, while fec0 gives 0xC0 and does not. A first byte of 0xFF is multicast.
  bool scoped = (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) || bytes[0] == 0xFF;
  if (scoped) {
    // Without an index the kernel could not tell which link is meant, since the same link-local
    // address may exist on several.
    if (index == 0) return -ENXIO;
    v6->sin6_scope_id = index;
  }
  length = sizeof(sockaddr_in6);
  return 0;
}

// Gives 0 for a null or unknown name, as index 0 is never a real interface. On a failed lookup
// errno is left as if_nametoindex set it, and wq_socket_accept reads it.
unsigned interfaceIndex(const char* interface) {
  return interface == nullptr ? 0 : if_nametoindex(interface);
}

int setInt(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0 ? 0 : negErrno();
}

// Binds the socket to the interface for sending and receiving. An accepted socket inherits the
// listener's binding; rebinding it to the same index would need extra privilege, so an equal
// binding is left alone.
int socket_bind_index(int fd, unsigned index) {
  int current = 0;
  socklen_t size = sizeof current;
  // A failed read of the current binding is not an error here; it falls through to setting the
  // binding, which reports its own failure.
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &current, &size) == 0 && current == static_cast<int>(index)) {
    return 0;
  }
  return setInt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(index));
}

// Takes whole seconds. The limit matters only while the socket is blocking, so it starts to count
// once connect or accept has cleared O_NONBLOCK.
int setTimeout(int fd, int option, int seconds) {
  timeval value{seconds, 0};
  return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0 ? 0 : negErrno();
}

// Every TCP socket, opened or accepted: one interface, no delay, bounded blocking. Writes pass
// MSG_NOSIGNAL instead of a per-socket no-SIGPIPE option; close-on-exec comes with creation.
int socket_options(int fd, unsigned index) {
  if (int r = socket_bind_index(fd, index); r < 0) return r;
  if (int r = setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1); r < 0) return r;
  if (int r = setTimeout(fd, SO_RCVTIMEO, wq_receive_timeout_s); r < 0) return r;
  return setTimeout(fd, SO_SNDTIMEO, wq_send_timeout_s);
}

int socket_nonblocking(int fd, bool on) {
  // The existing flags are read first so that only O_NONBLOCK changes and other status flags
  // survive.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return negErrno();
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : negErrno();
}

// The socket's own address family, or 0 when it cannot be read.
int localFamily(int fd) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return 0;
  return own.ss_family;
}

// The destination of a connect or send: scoped to the socket's own interface, and of the
// socket's own family.
int socket_target(int fd, const char* address, std::uint16_t port, sockaddr_storage& target, socklen_t& length) {
  // A negative index is an errno to pass on, while 0 means the socket is bound to no interface and
  // has no scope to give the target.
  int index = wq_socket_bound_index(fd);
  if (index < 0) return index;
  if (index == 0) return -ENXIO;
  if (int r = socket_address(address, port, static_cast<unsigned>(index), target, length); r < 0) return r;
  return localFamily(fd) == target.ss_family ? 0 : -EAFNOSUPPORT;
}

// The monotonic clock is unaffected by changes to the wall clock, so a deadline built on it does
// not jump. For example, 12 s and 345,678,901 ns give 12,345.
std::int64_t monotonicMilliseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int waitForConnect(int fd) {
  // The deadline is fixed once, outside the loop, so signals that interrupt poll cannot stretch
  // the total wait. After an interruption at 1,000 ms, the next poll gets about 1,500 of the 2,500
  // ms.
  std::int64_t deadline = monotonicMilliseconds() + wq_connect_timeout_ms;
  for (;;) {
    std::int64_t remaining = deadline - monotonicMilliseconds();
    if (remaining <= 0) return -ETIMEDOUT;
    pollfd entry{fd, POLLOUT, 0};
    int ready = poll(&entry, 1, static_cast<int>(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return negErrno();
    }
    if (ready == 0) return -ETIMEDOUT;
    // poll also wakes when the connect fails, so readiness alone proves nothing; SO_ERROR holds 0
    // for success or the reason for failure.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return negErrno();
    return error != 0 ? -error : 0;
  }
}

// Not symmetric: a is the actual address and b the expected one. Ports are ignored, and families
// other than IPv4 and IPv6 never match.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                       &reinterpret_cast<const sockaddr_in&>(b).sin_addr, 4) == 0;
  }
  if (a.ss_family != AF_INET6) return false;
  const auto& expected = reinterpret_cast<const sockaddr_in6&>(b);
  const auto& actual = reinterpret_cast<const sockaddr_in6&>(a);
  if (std::memcmp(&actual.sin6_addr, &expected.sin6_addr, 16) != 0) return false;
  // A scope of 0 in the expected address accepts any scope. For a link-local address the scope is
  // the interface index, so the same address on another link does not match.
  return expected.sin6_scope_id == 0 || expected.sin6_scope_id == actual.sin6_scope_id;
}

// Numeric text of an IPv4 or IPv6 socket address into buffer; -EINVAL when it does not fit.
int addressText(const sockaddr_storage& address, char* buffer, std::size_t size) {
  const void* raw;
  std::size_t needed;
  if (address.ss_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    needed = INET_ADDRSTRLEN;
  } else if (address.ss_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    needed = INET6_ADDRSTRLEN;
  } else {
    return -EAFNOSUPPORT;
  }
  // Requires room for the longest text of the family, not for this particular one: "::1" needs 4
  // bytes, yet a 20-byte buffer is refused because IPv6 asks for 46.
  if (size < needed) return -EINVAL;
  if (inet_ntop(address.ss_family, raw, buffer, static_cast<socklen_t>(size)) == nullptr) return negErrno();
  return 0;
}

}  // namespace

extern "C" {

// The caller owns the returned descriptor. With port 0 the kernel picks a free port at bind, which
// wq_socket_local_port can then read.
int wq_socket_bound(const char* interface, const char* address, std::uint16_t port, int listen) {
  unsigned index = interfaceIndex(interface);
  if (index == 0) return -ENXIO;
  sockaddr_storage local;
  socklen_t length = 0;
  if (int r = socket_address(address, port, index, local, length); r < 0) return r;
  int fd = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return negErrno();
  if (int r = socket_options(fd, index); r < 0) return closeWith(fd, r);
  if (local.ss_family == AF_INET6) {
    // Must come before bind, since Linux refuses to change this option on a bound socket.
    if (int r = setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1); r < 0) return closeWith(fd, r);
  }
  if (listen) {
    // Also has to precede bind: it lets a restarted listener take its port again while old
    // connections on it linger in TIME_WAIT.
    if (int r = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1); r < 0) return closeWith(fd, r);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) return closeWith(fd, negErrno());
  if (int r = socket_nonblocking(fd, true); r < 0) return closeWith(fd, r);
  if (listen && ::listen(fd, wq_listen_backlog) != 0) return closeWith(fd, negErrno());
  return fd;
}

// Expects the non-blocking socket that wq_socket_bound returns, because that is what lets
// waitForConnect limit the wait. On failure the descriptor stays open and the caller still has to
// close it.
int wq_socket_connect(int fd, const char* host, std::uint16_t port) {
  sockaddr_storage target;
  socklen_t length = 0;
  if (int r = socket_target(fd, host, port, target, length); r < 0) return r;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
    // An interrupted non-blocking connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return negErrno();
    if (int r = waitForConnect(fd); r < 0) return r;
  }
  // From here reads and writes block, limited by the time-outs that socket_options set earlier.
  return socket_nonblocking(fd, false);
}

int wq_socket_bound_index(int fd) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  // The address itself is not used; only a failure of this call matters.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return negErrno();
  int index = 0;
  socklen_t size = sizeof index;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &size) != 0) return negErrno();
  return index;
}

int wq_socket_accept(int fd, const char* interface, const char* address) {
  // The lookup by name opens a socket of its own, so it comes before the accept: in a process
  // short of descriptors the connection may take the last one, and a lookup failing after that
  // would drop a connection already taken. A lookup without a descriptor leaves the connection
  // waiting, as an accept without one does.
  errno = 0;
  const unsigned index = interfaceIndex(interface);
  // Only shortages of descriptors or memory return before the accept. An unknown name goes on, so
  // that its connection is taken off the queue and closed below instead of staying pending.
  if (index == 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) return -errno;
  int connected = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (connected < 0) return negErrno();
  if (index == 0) return closeWith(connected, -ENXIO);
  if (int r = socket_options(connected, index); r < 0) return closeWith(connected, r);
  if (int r = socket_nonblocking(connected, false); r < 0) return closeWith(connected, r);
  sockaddr_storage expected;
  socklen_t length = 0;
  // Port 0 will do because sameAddress does not compare ports.
  if (int r = socket_address(address, 0, index, expected, length); r < 0) return closeWith(connected, r);
  sockaddr_storage actual{};
  socklen_t actualLength = sizeof actual;
  if (getsockname(connected, reinterpret_cast<sockaddr*>(&actual), &actualLength) != 0) {
    return closeWith(connected, negErrno());
  }
  // The argument order matters: the expected address goes second, where a scope of 0 would match
  // any link.
  if (!sameAddress(actual, expected)) return closeWith(connected, -EADDRNOTAVAIL);
  return connected;
}

ssize_t wq_socket_read(int fd, void* buffer, std::size_t size) {
  // A zero-size recv would return 0, which callers could not tell from the end of the stream.
  if (buffer == nullptr || size == 0) return -EINVAL;
  for (;;) {
    ssize_t count = recv(fd, buffer, size, 0);
    if (count >= 0) return count;
    if (errno != EINTR) return negErrno();
  }
}

// On an error part of the data may already have gone out, and the count is not reported, so the
// caller cannot resume the message from the result.
int wq_socket_write(int fd, const void* data, std::size_t length) {
  // Comes before the null check, so an empty write with a null pointer succeeds. The self-test's
  // unsplit exchange also ends with a write of length 0.
  if (length == 0) return 0;
  if (data == nullptr) return -EINVAL;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return negErrno();
    }
    if (sent == 0) return -EPIPE;
    // send may take only part of the data: if 600 of 1,000 bytes go out, the next round starts at
    // byte 600 with 400 left.
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return 0;
}

// Converts from network byte order. This is how a caller learns the port the kernel chose after
// binding to port 0.
int wq_socket_local_port(int fd) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return negErrno();
  if (own.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(own).sin_port);
  if (own.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(own).sin6_port);
  return -EAFNOSUPPORT;
}

int wq_socket_peer_address(int fd, char* buffer, std::size_t size) {
  if (buffer == nullptr) return -EINVAL;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return negErrno();
  return addressText(peer, buffer, size);
}

int wq_discovery_bound(const char* interface, const char* address, std::uint16_t port, int join) {
  unsigned index = interfaceIndex(interface);
  if (index == 0) return -ENXIO;
  sockaddr_storage local;
  socklen_t length = 0;
  // Unlike wq_socket_bound, this folds every address error and a join value other than 0 or 1 into
  // -EINVAL.
  if (socket_address(address, port, index, local, length) < 0 || join < 0 || join > 1) return -EINVAL;
  int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return negErrno();
  if (int r = socket_bind_index(fd, index); r < 0) return closeWith(fd, r);
  if (local.ss_family == AF_INET6) {
    // IPV6_RECVPKTINFO supplies the arrival interface that wq_discovery_receive demands; without
    // it each IPv6 datagram would be refused. Hop limits of 1 keep datagrams on the link, because
    // a router drops them instead of forwarding. IPV6_MULTICAST_IF picks the interface for
    // outgoing multicast.
    for (auto [option, value] :
         {std::pair{IPV6_V6ONLY, 1}, std::pair{IPV6_RECVPKTINFO, 1}, std::pair{IPV6_UNICAST_HOPS, 1},
          std::pair{IPV6_MULTICAST_HOPS, 1}, std::pair{IPV6_MULTICAST_IF, static_cast<int>(index)}}) {
      if (int r = setInt(fd, IPPROTO_IPV6, option, value); r < 0) return closeWith(fd, r);
    }
    if (join) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
      // Only the address is widened: the port stays as requested, and the interface binding made
      // above still limits what arrives. The scope is cleared because the wildcard address belongs
      // to no link.
      v6.sin6_addr = in6addr_any;
      v6.sin6_scope_id = 0;
      ipv6_mreq group{};
      inet_pton(AF_INET6, discoveryGroup, &group.ipv6mr_multiaddr);
      group.ipv6mr_interface = index;
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) != 0) {
        return closeWith(fd, negErrno());
      }
    }
  } else {
    // Without SO_BROADCAST the kernel refuses sends to a broadcast address. The TTL of 1 and
    // IP_PKTINFO below play the same parts as the IPv6 hop limit and packet information.
    if (int r = setInt(fd, SOL_SOCKET, SO_BROADCAST, 1); r < 0) return closeWith(fd, r);
    if (int r = setInt(fd, IPPROTO_IP, IP_TTL, 1); r < 0) return closeWith(fd, r);
    if (int r = setInt(fd, IPPROTO_IP, IP_PKTINFO, 1); r < 0) return closeWith(fd, r);
    if (join) reinterpret_cast<sockaddr_in&>(local).sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (join) {
    // Both options are set before bind so that several joined sockets can share the port; each of
    // those sockets has to set them.
    if (int r = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1); r < 0) return closeWith(fd, r);
    if (int r = setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1); r < 0) return closeWith(fd, r);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) return closeWith(fd, negErrno());
  if (int r = socket_nonblocking(fd, true); r < 0) return closeWith(fd, r);
  return fd;
}

// Adds only the tighter discovery size limit: 64 bytes pass and 65 give -EINVAL. The rest is left
// to wq_datagram_send.
int wq_discovery_send(int fd, const char* address, std::uint16_t port, const void* data, std::size_t length) {
  if (port == 0 || data == nullptr || length < 1 || length > wq_discovery_datagram_max) return -EINVAL;
  return wq_datagram_send(fd, address, port, data, length);
}

int wq_datagram_send(int fd, const char* address, std::uint16_t port, const void* data, std::size_t length) {
  if (port == 0 || data == nullptr || length < 1 || length > wq_datagram_max) return -EINVAL;
  sockaddr_storage target;
  socklen_t targetLength = 0;
  // The target is resolved on each call, so the socket's current interface binding decides the
  // scope. A socket without a binding fails with -ENXIO before anything is sent.
  if (int r = socket_target(fd, address, port, target, targetLength); r < 0) return r;
  for (;;) {
    ssize_t sent = sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target), targetLength);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return negErrno();
    }
    return static_cast<std::size_t>(sent) == length ? 0 : -EIO;
  }
}

// Text and port are meant to be read only when the result is not negative. A datagram rejected
// after recvmsg has already left the queue, so the next call sees the following one.
ssize_t wq_discovery_receive(int fd, unsigned index, void* buffer, std::size_t capacity, char* text,
                             std::size_t textSize, std::uint16_t* port) {
  // Checked before receiving, so a bad argument costs no datagram. Room for IPv4 text is enough to
  // pass here; an IPv6 source with fewer than 46 bytes is refused later, by addressText.
  if (port == nullptr || text == nullptr || textSize < INET_ADDRSTRLEN || index == 0 || buffer == nullptr ||
      capacity < 1 || capacity > wq_datagram_max) {
    return -EINVAL;
  }
  sockaddr_storage source{};
  // The alignment lets the CMSG macros read cmsghdr records straight from the byte array.
  alignas(cmsghdr) unsigned char control[256];
  iovec vector{buffer, capacity};
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof source;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count;
  for (;;) {
    count = recvmsg(fd, &message, 0);
    if (count >= 0) break;
    if (errno != EINTR) return negErrno();
  }
  // A 65-byte datagram read with a capacity of 64 is rejected whole, not handed over cut short.
  // Cut control data might have lost the arrival record.
  if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return -EMSGSIZE;

  // The arrival interface: IPv4 reports it in IP_PKTINFO, IPv6 in IPV6_PKTINFO. Each message's
  // length is checked against the record before it is read.
  unsigned arrival = 0;
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO &&
        entry->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      // Copied out because CMSG_DATA is not guaranteed to be aligned for the structure.
      std::memcpy(&info, CMSG_DATA(entry), sizeof info);
      arrival = static_cast<unsigned>(info.ipi_ifindex);
    } else if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_PKTINFO &&
               entry->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(entry), sizeof info);
      arrival = info.ipi6_ifindex;
    }
  }
  // An arrival of 0 means that no usable record was found, so a socket created without packet
  // information has its datagrams refused here.
  if (arrival == 0 || arrival != index) return -EACCES;
  if (source.ss_family != AF_INET && source.ss_family != AF_INET6) return -EAFNOSUPPORT;
  if (int r = addressText(source, text, textSize); r < 0) return r;
  *port = source.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(source).sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6&>(source).sin6_port);
  // Can be 0, since an empty datagram is valid; it does not mean end of stream as in
  // wq_socket_read.
  return count;
}

// Ends both directions but keeps the descriptor, which still needs wq_socket_close.
int wq_socket_shutdown(int fd) {
  return shutdown(fd, SHUT_RDWR);
}

int wq_socket_close(int fd) {
  return close(fd);
}

}  // extern "C"

namespace {

// Closes every descriptor it holds when it goes out of scope.
struct Descriptors {
  // -1 marks a socket not yet opened, so an early return from the self-test closes just those that
  // exist.
  int listener = -1, client = -1, server = -1;
  ~Descriptors() {
    for (int fd : {server, client, listener}) {
      if (fd >= 0) close(fd);
    }
  }
};

// Sends bytes from one side and reads them back on the other one byte at a time.
int exchange(int from, int to, const std::uint8_t* bytes, std::size_t count, bool split) {
  // With five bytes, split sends 2 and then 3; otherwise it sends 5 and then 0. The reader must
  // get the same sequence regardless of how the writes were divided.
  std::size_t first = split ? 2 : count;
  if (int r = wq_socket_write(from, bytes, first); r < 0) return r;
  if (int r = wq_socket_write(from, bytes + first, count - first); r < 0) return r;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t byte = 0;
    ssize_t r = wq_socket_read(to, &byte, 1);
    if (r < 0) return static_cast<int>(r);
    if (r == 0 || byte != bytes[i]) return -EIO;
  }
  return 0;
}

int socket_self_test(const char* address) {
  constexpr const char* loopback = "lo";
  // An interface name expected not to exist must be refused; getting a descriptor means the check
  // failed, so it is closed and reported as -EIO.
  if (int fd = wq_socket_bound("wq_no_iface", address, 0, 0); fd >= 0) return closeWith(fd, -EIO);
  Descriptors d;
  d.listener = wq_socket_bound(loopback, address, 0, 1);
  if (d.listener < 0) return d.listener;
  d.client = wq_socket_bound(loopback, address, 0, 0);
  if (d.client < 0) return d.client;
  int port = wq_socket_local_port(d.listener);
  if (port < 0) return port;
  // One thread can connect before it accepts, because the kernel completes the handshake and keeps
  // the connection in the listener's backlog.
  if (int r = wq_socket_connect(d.client, address, static_cast<std::uint16_t>(port)); r < 0) return r;
  d.server = wq_socket_accept(d.listener, loopback, address);
  if (d.server < 0) return d.server;

  char peer[wq_address_text_size];
  char tiny[1];
  int index = static_cast<int>(if_nametoindex(loopback));
  // The strict text comparison works because the test addresses are already in the form inet_ntop
  // writes. The one-byte buffer must give -EINVAL, and all three sockets, including the accepted
  // one, must report the loopback index.
  if (wq_socket_peer_address(d.server, peer, sizeof peer) != 0 || std::strcmp(peer, address) != 0 ||
      wq_socket_peer_address(d.client, tiny, sizeof tiny) != -EINVAL || wq_socket_bound_index(d.listener) != index ||
      wq_socket_bound_index(d.client) != index || wq_socket_bound_index(d.server) != index) {
    return -EIO;
  }
  // Includes a zero byte and values above 0x7F, which would expose code that treats the data as
  // text or as signed characters.
  const std::uint8_t bytes[] = {0x00, 0xFF, 0x01, 0x80, 0x2A};
  if (int r = exchange(d.client, d.server, bytes, sizeof bytes, true); r < 0) return r;
  if (int r = exchange(d.server, d.client, bytes, sizeof bytes, false); r < 0) return r;
  wq_socket_shutdown(d.client);
  std::uint8_t byte;
  // After the client's shutdown the server must read end of stream, exactly 0; leftover data or an
  // error fails the test.
  return wq_socket_read(d.server, &byte, 1) == 0 ? 0 : -EIO;
}

}  // namespace

// IPv6 is tried only after IPv4 passes, so a negative result is the first failure met. A system
// without an IPv6 loopback address fails the second half.
extern "C" int wq_socket_self_test(void) {
  if (int r = socket_self_test("127.0.0.1"); r < 0) return r;
  return socket_self_test("::1");
}
