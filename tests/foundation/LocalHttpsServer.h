// An HTTPS server on loopback for tests: a fresh self-signed certificate for 127.0.0.1, and
// answers chosen by the test, one per request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/https/SigpipeGuard.h"

namespace olvani::testing {

// One background thread takes connections one after another, so a held or slow answer also delays
// the next connection. The lock guards the answers, the recorded requests, the connection count
// and the two flags; the remaining fields are set before the thread starts.
class LocalHttpsServer {
 public:
  struct Request {
    std::string head;
    std::string body;
  };
  // What the server does with the next request: answer with a status, or drop the connection.
  struct Answer {
    // Also the status sent when the test queued no answer, because serve starts from a default
    // Answer.
    int status = 204;
    bool drop = false;
    bool hold = false;  // wait for release() before answering
    // When set, the status line goes out one byte at a time at this pace, for at most 10 s.
    std::chrono::milliseconds dribble{0};
    // When set, the connection is dropped as soon as the request's head arrived, its body unread.
    bool dropOnHead = false;
  };

  // subjectAltName: the names the certificate is valid for.
  explicit LocalHttpsServer(const std::filesystem::path& folder, std::string subjectAltName = "IP:127.0.0.1") {
    certificateFile_ = folder / "server-cert.pem";
    // Needs certificateFile_ already set, as it writes the certificate there for clients to trust.
    makeCertificate(subjectAltName);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 8);
    // The port was left at zero in the bind, so the system picked a free one; it is read back here
    // for url().
    socklen_t size = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, because run() uses the listener and the TLS context at once.
    thread_ = std::thread([this] { run(); });
  }

  // The flags are set first so that a held or dribbling answer stops waiting, then the listener is
  // shut down to wake a blocked accept. The context is freed after the join because serve() may
  // still be using it.
  ~LocalHttpsServer() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      released_ = true;
    }
    changed_.notify_all();
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    SSL_CTX_free(context_);
  }

  std::string url(const std::string& path = "") const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::filesystem::path& certificateFile() const { return certificateFile_; }

  // Answers are used in the order queued. Queue one before the client connects, since serve()
  // looks at the front answer for dropOnHead before the handshake.
  void answerNext(Answer answer) {
    std::lock_guard guard(lock_);
    answers_.push_back(answer);
  }
  // The flag is not reset, so after one release later answers marked hold go out without waiting.
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy, so the caller can read it while the server thread appends more.
  std::vector<Request> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }
  // Connections accepted, whether or not a request followed.
  std::size_t connections() const {
    std::lock_guard guard(lock_);
    return connections_;
  }
  // Waits until n requests have arrived (or five seconds passed).
  bool waitForRequests(std::size_t n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(5), [&] { return requests_.size() >= n; });
  }

 private:
  void makeCertificate(const std::string& subjectAltName) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from a minute ago for one day (86400 seconds), which allows for small clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAltName.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    // The signature covers the names, dates, key and extensions, so it has to follow them.
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen(certificateFile_.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    context_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so the local ones can be
    // freed below.
    SSL_CTX_use_certificate(context_, certificate);
    SSL_CTX_use_PrivateKey(context_, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }

  void run() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failing accept ends the thread; this is how the destructor stops it.
      if (fd < 0) return;
      {
        std::lock_guard guard(lock_);
        ++connections_;
      }
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    const platform::SigpipeGuard quietPipe;
    bool dropOnHead = false;
    {
      std::lock_guard guard(lock_);
      // The answer is looked at but left in the queue, so a failed handshake does not use it up
      // and the next connection still gets it.
      dropOnHead = !answers_.empty() && answers_.front().dropOnHead;
    }
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // OpenSSL keeps its error queue per thread, and errors left there could be mistaken for
      // failures of the next connection.
      ERR_clear_error();
      return;
    }
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        auto at = data.find("Content-Length: ");
        // "Content-Length: " is 16 characters long, so the number starts at + 16. Without that
        // header the body counts as empty.
        wanted = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
        if (dropOnHead) break;
      }
      // The 4 is the blank line's "\r\n\r\n": with the head ending at 100 and a length of 45,
      // reading stops at 149 bytes.
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted) break;
      int n = SSL_read(ssl, buffer, sizeof(buffer));
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    Answer answer;
    {
      std::unique_lock guard(lock_);
      // A connection that closed before its head was complete is counted but leaves no request. A
      // body cut short is recorded as far as it came.
      if (headEnd != std::string::npos) requests_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4)});
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      changed_.notify_all();
      // The request was recorded and announced above, so a test can see it while its answer is
      // held. Waiting gives up the lock, which release() needs.
      if (answer.hold) changed_.wait(guard, [&] { return released_; });
    }
    if (!answer.drop) {
      std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\nContent-Length: 0\r\n\r\n";
      if (answer.dribble.count() > 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A 204 reply is 42 bytes, so at 500 ms each it would take about 21 s and the 10 s limit
        // cuts it off. The pause waits on changed_ rather than sleeping, so the destructor can end
        // it early.
        for (std::size_t i = 0; i < reply.size() && std::chrono::steady_clock::now() < end; ++i) {
          if (SSL_write(ssl, reply.data() + i, 1) <= 0) break;
          std::unique_lock guard(lock_);
          if (changed_.wait_for(guard, answer.dribble, [&] { return stopping_; })) break;
        }
      } else {
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  std::filesystem::path certificateFile_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Answer> answers_;
  std::vector<Request> requests_;
  bool released_ = false;
  bool stopping_ = false;
  std::size_t connections_ = 0;
};

}  // namespace olvani::testing
