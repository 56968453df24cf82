// Plain socket functions for cable links. Each socket belongs to one network interface; TCP
// sockets and unicast datagram sockets are also bound to one numeric address of it.
//
// Every function returns a non-negative result (a descriptor, a byte count, a port or 0) or a
// negated errno. Callers compare failures with the symbolic names (-EAGAIN, -ETIMEDOUT, ...).
// Results the functions decide themselves:
//   -EIO            the self test failed; a datagram went out only in part
//   -ENXIO          no interface of that name; a socket not bound to an interface; a link-local or
//                   multicast address without an interface index
//   -EACCES         a datagram arrived on another interface, or without arrival information
//   -EINVAL         a bad argument: missing buffer, length out of range, address text that is not
//                   numeric or carries a zone or brackets
//   -EPIPE          a send accepted no bytes
//   -EMSGSIZE       a received datagram or its control data was truncated
//   -EAFNOSUPPORT   the socket's family differs from the target's, or is neither IPv4 nor IPv6
//   -EADDRNOTAVAIL  an accepted connection arrived at another local address than the listener's
//   -ETIMEDOUT      a connect did not complete within wq_connect_timeout_ms
// A blocking read or write that waits longer than its time-out gives -EAGAIN, as does a
// non-blocking accept or receive that finds nothing waiting. EINTR is retried everywhere except
// in wq_socket_accept, which returns it.
//
// The functions keep no state and may run on any thread at once. Every descriptor they make is
// close-on-exec from its creation (other threads spawn child processes), and no write raises
// SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Connect waits at most this long; TCP reads and writes block at most the two time-outs after.
inline constexpr int wq_connect_timeout_ms = 2500;
inline constexpr int wq_receive_timeout_s = 15;
inline constexpr int wq_send_timeout_s = 10;
inline constexpr int wq_listen_backlog = 4;
// Largest datagram of the pointer and sound channels; discovery datagrams are at most 64 bytes.
inline constexpr std::size_t wq_datagram_max = 1200;
inline constexpr std::size_t wq_discovery_datagram_max = 64;
// Room for any numeric address text with its NUL (INET6_ADDRSTRLEN).
inline constexpr std::size_t wq_address_text_size = 46;

// A TCP socket bound to the interface and to address:port, non-blocking; when listen is 1 it
// listens (backlog 4, address reuse).
int wq_socket_bound(const char* interface, const char* address, std::uint16_t port, int listen);
// Connects a socket from wq_socket_bound to host:port within the time-out, then makes it blocking.
int wq_socket_connect(int fd, const char* host, std::uint16_t port);
// The index of the interface the socket is bound to (0 when it is bound to none).
int wq_socket_bound_index(int fd);
// Accepts one pending connection, keeping it only when it reached the listener's own address.
// The connected descriptor is blocking. Once a connection is taken nothing else needs a
// descriptor: when the process has none to spare, the connection stays pending and the result is
// the shortage's error, as from accept itself.
int wq_socket_accept(int fd, const char* interface, const char* address);
// One read; 0 at the end of the stream.
ssize_t wq_socket_read(int fd, void* buffer, std::size_t size);
// Writes every byte; 0 when all were sent.
int wq_socket_write(int fd, const void* data, std::size_t length);
int wq_socket_local_port(int fd);
// Writes the peer's numeric address (no zone, no port) with its NUL into buffer.
int wq_socket_peer_address(int fd, char* buffer, std::size_t size);

// A datagram socket on the interface, non-blocking, reporting each datagram's arrival interface.
// With join 1 it listens on the whole link: IPv6 binds [::] and joins ff02::114, IPv4 binds
// 0.0.0.0 so that broadcasts arrive. With join 0 it is bound to address:port (port 0: any).
int wq_discovery_bound(const char* interface, const char* address, std::uint16_t port, int join);
// Sends 1 to 64 bytes (discovery) or 1 to 1200 bytes (any datagram) out of the socket's interface.
int wq_discovery_send(int fd, const char* address, std::uint16_t port, const void* data, std::size_t length);
int wq_datagram_send(int fd, const char* address, std::uint16_t port, const void* data, std::size_t length);
// Receives one datagram that must have arrived on interface index; writes the source address
// text (at least 16 bytes of room, 46 for IPv6) and port. Returns the datagram's length.
ssize_t wq_discovery_receive(int fd, unsigned index, void* buffer, std::size_t capacity, char* text,
                             std::size_t textSize, std::uint16_t* port);

// These two return the platform's own result (0, or -1), not a negated errno.
int wq_socket_shutdown(int fd);
int wq_socket_close(int fd);

// Proves the TCP functions over the loopback interface, IPv4 then IPv6; 0 when they work.
int wq_socket_self_test(void);

}  // extern "C"
