// The Host's prober of cable discovery: finds Viewers that answer on its cable links.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/Uptime.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/CableDiscoverySocket.h"
#include "shared/link/WiredAddress.h"

namespace olvani {

// A Viewer that answered: its address (the answer's source) and the Host's link it answered on.
struct DiscoveredViewer {
  std::string address;
  WiredAddress link;
};

// Keeps one probing endpoint per link-local link and sends the query to ff02::114 or
// 255.255.255.255 on each: every 0.25 s for 8 s after the links change, then every 2 s. Every
// 2 s the nonce and all sockets are renewed, so answers to older probes cannot arrive. Runs on
// its owner's queue: `update`, `stop` and `tick` check it, and every callback comes there.
class CableDiscoveryBrowser : public std::enable_shared_from_this<CableDiscoveryBrowser> {
 public:
  using Queue = std::shared_ptr<platform::DispatchQueue>;
  using SocketFactory = std::function<std::shared_ptr<DiscoveryEndpoint>(const WiredAddress&)>;

  static constexpr std::size_t maximumLinks = 16;
  static constexpr std::uint64_t fastPeriod = 8'000'000'000;
  static constexpr std::uint64_t renewalPeriod = 2'000'000'000;
  static constexpr double fastInterval = 0.25;
  static constexpr double slowInterval = 2.0;

  // Probing sockets on the discovery port, the uptime clock.
  static std::shared_ptr<CableDiscoveryBrowser> create(Queue queue);
  static std::shared_ptr<CableDiscoveryBrowser> create(Queue queue, platform::UptimeSource now,
                                                       SocketFactory makeSocket);
  ~CableDiscoveryBrowser();

  std::function<void(DiscoveredViewer)> onFound;
  std::function<void(std::string)> onError;
  std::function<void()> onLocalNetworkBlocked;

  // Probes the link-local links among links (the first 16); none stops the browser.
  void update(const std::vector<WiredAddress>& links);
  void stop();
  // The probe timer's step.
  void tick();

  // For tests, on the queue.
  const std::vector<WiredAddress>& links() const { return links_; }
  const Bytes& nonce() const { return nonce_; }
  std::optional<double> probeInterval() const { return probeInterval_; }
  bool isRunning() const { return timer_ != nullptr; }

  struct Private {};
  CableDiscoveryBrowser(Private, Queue queue, platform::UptimeSource now, SocketFactory makeSocket);

 private:
  void renewNonce();
  void setProbeInterval(double seconds);
  void reconcileSockets();
  void probe(const std::shared_ptr<DiscoveryEndpoint>& endpoint, const WiredAddress& link);
  void drop(const std::string& id);
  void attach(const std::shared_ptr<DiscoveryEndpoint>& endpoint, const WiredAddress& link);

  Queue queue_;
  std::map<std::string, std::shared_ptr<DiscoveryEndpoint>> sockets_;
  std::vector<WiredAddress> links_;
  std::shared_ptr<platform::DispatchTimer> timer_;
  Bytes nonce_;
  std::uint64_t refreshedAt_ = 0;
  std::uint64_t fastUntil_ = 0;
  std::optional<double> probeInterval_;
  platform::UptimeSource now_;
  SocketFactory makeSocket_;
};

}  // namespace olvani
