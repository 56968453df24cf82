// A small HTTPS client for the few requests the program makes: one request per connection,
// certificates always checked against the host name, no redirects followed (a redirect is just
// its status code), and only "https://" addresses.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olvani::platform {

struct HttpsRequest {
  std::string url;  // https://host[:port]/path
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::seconds timeout{60};  // for the whole request: name lookup, connection, exchange
};

class HttpsClient {
 public:
  struct Options {
    // Certificates to trust instead of the system's (tests trust their own server's).
    std::optional<std::filesystem::path> trustedCertificates;
  };

  HttpsClient() = default;
  explicit HttpsClient(Options options) : options_(std::move(options)) {}

  // Sends the request and waits for the status line; the response status, or absent when the
  // address is not https, the connection, the certificate check or the exchange failed.
  std::optional<int> send(const HttpsRequest& request) const;

  // The parts of an https address; absent for anything else.
  struct Address {
    std::string host;
    std::string port;
    std::string path;
  };
  static std::optional<Address> parse(const std::string& url);

 private:
  Options options_;
};

}  // namespace olvani::platform
