/*
 * Sends one HTTPS request over a fresh TLS connection and reports just the status code of the
 * answer. send() splits the address with parse(), sets up the certificate checks, then goes
 * through connectBy(), the TLS handshake, writeAll() and readStatus() in that order. The socket is
 * non-blocking and the waits on it use poll() against one shared deadline, so time spent on an
 * early step is gone for the later ones. A failure comes back as an empty optional, with no reason
 * given.
 */
#include "platform/https/HttpsClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/crypto/OpenSslLifetime.h"
#include "platform/https/SigpipeGuard.h"

namespace olvani::platform {

namespace {

// Owns a socket, so that the early returns of send() close it too; -1 stands for none.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, for poll; 0 once it has passed.
int remainingMilliseconds(Clock::time_point deadline) {
  // The cast drops a part of a millisecond, so 0.9 ms left counts as passed. The cap of 1 << 30
  // ms, about 12 days, keeps the value within an int.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// The name lookup has no time-out of its own: it runs on a thread of its own, which finishes
// (and frees its result) by itself when the caller stopped waiting.
struct Lookup {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  // Set under the lock by the lookup thread. The list lives until the last holder lets go, be it
  // that thread or connectBy(), which walks it.
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found) freeaddrinfo(found);
  }
};

std::shared_ptr<Lookup> lookUp(const std::string& host, const std::string& port, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread holds its own copies of the pointer and both strings, because it can outlive this
    // call and the caller's arguments.
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* found = nullptr;
      if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) found = nullptr;
      std::lock_guard guard(lookup->lock);
      lookup->found = found;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // Thrown when no thread can be started; the caller sees it as a failed lookup.
    return nullptr;
  }
  std::unique_lock guard(lookup->lock);
  // The predicate covers a lookup that finished before the wait began, and spurious wake-ups.
  if (!lookup->done.wait_until(guard, deadline, [&] { return lookup->finished; }) || !lookup->found) return nullptr;
  return lookup;
}

// A connected non-blocking socket, or -1.
int connectBy(const std::string& host, const std::string& port, Clock::time_point deadline) {
  auto lookup = lookUp(host, port, deadline);
  if (!lookup) return -1;
  // Addresses are tried in the resolver's order with what is left of the one deadline, so an
  // address that stays silent can use up the time of those after it.
  for (addrinfo* a = lookup->found; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof(error);
      // The socket turns writable after a failed attempt as well, so SO_ERROR decides whether it
      // is connected.
      if (poll(&p, 1, remainingMilliseconds(deadline)) == 1 &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        result = 0;
      }
    }
    if (result == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// Runs one TLS operation on the non-blocking socket, waiting for it to become ready as the
// operation asks, until it succeeds, fails or the deadline passes. Returns the operation's
// result, or -1.
template <typename Operation>
int untilDeadline(SSL* ssl, int fd, Clock::time_point deadline, Operation operation) {
  for (;;) {
    int result = operation();
    if (result > 0) return result;
    int error = SSL_get_error(ssl, result);
    // TLS may have to read in order to write and the other way round, so the wait follows what
    // OpenSSL asks for and not the kind of operation. Any other error ends the loop.
    short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return result;
    pollfd p{fd, events, 0};
    int ready;
    do {
      // Worked out anew on each turn, so signals that interrupt poll() cannot stretch the
      // deadline.
      int wait = remainingMilliseconds(deadline);
      if (wait == 0) return -1;
      ready = poll(&p, 1, wait);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
  }
}

bool isIpLiteral(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool writeAll(SSL* ssl, int fd, Clock::time_point deadline, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write that has to wait is repeated with the same pointer and length, as OpenSSL demands,
    // since done moves only after a success.
    int n = untilDeadline(ssl, fd, deadline,
                          [&] { return SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done)); });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the end of the status line and returns its code.
std::optional<int> readStatus(SSL* ssl, int fd, Clock::time_point deadline) {
  std::string head;
  char buffer[512];
  while (head.find("\r\n") == std::string::npos) {
    // Tested before each read, so head holds at most 8192 + 512 bytes. Whatever follows the status
    // line is ignored.
    if (head.size() > 8192) return std::nullopt;
    int n = untilDeadline(ssl, fd, deadline, [&] { return SSL_read(ssl, buffer, sizeof(buffer)); });
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 204 No Content"
  if (head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  auto space = head.find(' ');
  // In the line above the space is at index 8, so 12 characters are needed and the digits sit at 9
  // to 11; status then grows as 2, 20, 204.
  if (space == std::string::npos || space + 4 > head.size()) return std::nullopt;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

}  // namespace

// After the scheme, "[::1]:8443/a" gives host "::1", port "8443" and path "/a", while a bare
// "host" gives port "443" and path "/". The scheme matches in lower case only.
std::optional<HttpsClient::Address> HttpsClient::parse(const std::string& url) {
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Address address;
  address.path = slash == std::string::npos ? "/" : rest.substr(slash);
  address.port = "443";
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  // An IPv6 literal has colons of its own, so the brackets mark where the port may begin. The host
  // is kept without them, as the resolver and the certificate check take it; send() puts them back
  // for the Host header.
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    address.host = authority.substr(1, close - 1);
    std::string tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':' || tail.size() == 1) return std::nullopt;
      address.port = tail.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) address.port = authority.substr(colon + 1);
  }
  if (address.host.empty() || address.port.empty()) return std::nullopt;
  for (char c : address.port)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : address.path + address.host)
    if (c == '\r' || c == '\n' || c == ' ') return std::nullopt;  // nothing may split the request line
  return address;
}

std::optional<int> HttpsClient::send(const HttpsRequest& request) const {
  keepOpenSslUntilProcessEnd();
  auto address = parse(request.url);
  if (!address) return std::nullopt;
  // A line break in a header would let the rest pass as another header or as the body, so the
  // request is refused before anything is connected.
  for (const auto& [name, value] : request.headers)
    if ((name + value).find_first_of("\r\n") != std::string::npos) return std::nullopt;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return std::nullopt;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  bool trusted = options_.trustedCertificates
                     ? SSL_CTX_load_verify_locations(context.get(), options_.trustedCertificates->c_str(), nullptr) == 1
                     : SSL_CTX_set_default_verify_paths(context.get()) == 1;
  if (!trusted) return std::nullopt;

  // A server that closes while the request is still going out fails the request, not the program.
  const SigpipeGuard quietPipe;
  // One time-out for the whole exchange, from the name lookup to the status line.
  const auto deadline = Clock::now() + request.timeout;
  // Declared after the guard and before ssl: destruction runs in reverse, so the SSL object goes
  // first, then the socket, and SIGPIPE is restored last.
  Descriptor socket{connectBy(address->host, address->port, deadline)};
  if (socket.fd < 0) return std::nullopt;

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  if (!ssl) return std::nullopt;
  SSL_set_fd(ssl.get(), socket.fd);
  // Certificates list addresses apart from names, and the server name extension carries names
  // only. Either check has to be set before SSL_connect(), whose verification uses it.
  if (isIpLiteral(address->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), address->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), address->host.c_str());
    SSL_set1_host(ssl.get(), address->host.c_str());
  }
  if (untilDeadline(ssl.get(), socket.fd, deadline, [&] { return SSL_connect(ssl.get()); }) != 1 ||
      SSL_get_verify_result(ssl.get()) != X509_V_OK) {
    // The error queue belongs to the thread and SSL_get_error() consults it, so leftovers could
    // mislead a later TLS operation on this thread.
    ERR_clear_error();
    return std::nullopt;
  }

  // Host "::1" with port 8443 becomes "[::1]:8443"; the default port is left out.
  std::string hostHeader = address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
  if (address->port != "443") hostHeader += ":" + address->port;
  std::string head = request.method + " " + address->path + " HTTP/1.1\r\nHost: " + hostHeader +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  std::optional<int> status;
  if (writeAll(ssl.get(), socket.fd, deadline, head + request.body))
    status = readStatus(ssl.get(), socket.fd, deadline);
  SSL_shutdown(ssl.get());  // non-blocking: sends the close notice if it can, waits for nothing
  ERR_clear_error();
  return status;
}

}  // namespace olvani::platform
