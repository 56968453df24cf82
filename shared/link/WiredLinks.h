// The link watcher: which of the computer's addresses are cable link addresses, kept current
// while cables, interfaces and addresses come and go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/dispatch/Uptime.h"
#include "shared/link/LocalAddress.h"
#include "shared/link/WiredAddress.h"

namespace olvani {

// Scans on its own queue: on kernel address and link notifications (rtnetlink), on request, and
// on a poll timer (every 0.25 s for 8 s after a change or trigger, else every 2 s). Wi-Fi
// interfaces and links without carrier are excluded. Publishes on the main queue the selectable
// addresses (`choices`) and a readable account of the last scan (`diagnostic`), each only when
// it changed.
class WiredLinks : public std::enable_shared_from_this<WiredLinks> {
 public:
  // What a scan reads from the system. Tests replace what this machine cannot show (Wi-Fi, a
  // link without carrier).
  struct System {
    std::function<std::vector<LocalAddress>()> addresses;
    // Every Wi-Fi interface of the computer.
    std::function<std::set<std::string>()> wirelessInterfaces;
    // Whether the interface's link is down (no carrier); unreadable counts as up.
    std::function<bool(const std::string&)> linkInactive;
    std::function<std::uint32_t(const std::string&)> interfaceIndex;
    platform::UptimeSource now;
    // Listen to the kernel's network notifications; without them the watcher only polls.
    bool watchNetwork = true;

    static System live();
  };

  // Interface names a cable link can have: the platform's own names plus the Linux names of the
  // same links (Ethernet, USB gadget networking, Thunderbolt networking).
  static const std::vector<std::string>& candidatePrefixes;
  static constexpr std::uint64_t fastPeriod = 8'000'000'000;
  static constexpr std::uint64_t classificationLifetime = 30'000'000'000;
  static constexpr double fastInterval = 0.25;
  static constexpr double slowInterval = 2.0;

  static std::shared_ptr<WiredLinks> create(System system = System::live());
  ~WiredLinks();

  using Subscription = std::shared_ptr<void>;
  // On the main queue: the current value at once, then every published change, for as long as
  // the returned subscription is kept.
  Subscription subscribeChoices(std::function<void(const std::vector<WiredAddress>&)> subscriber);
  Subscription subscribeDiagnostic(std::function<void(const std::string&)> subscriber);
  const std::vector<WiredAddress>& choices() const { return choices_; }
  const std::string& diagnostic() const { return diagnostic_; }

  // From any thread: a fresh look soon, with a new Wi-Fi classification and fast polling.
  void refresh();

  // For tests: the poll interval the timer runs at (waits for the queue).
  double pollInterval() const;

  // Names that may be joined to /sys/class/net/: no "/", not "." or "..".
  static bool isSafeInterfaceName(const std::string& name);

  struct Private {};
  WiredLinks(Private, System system);

 private:
  template <typename T>
  using Subscribers = std::vector<std::weak_ptr<std::function<void(const T&)>>>;

  void begin();
  void triggered();
  void scan();
  void setPollInterval(double seconds);
  void openNetworkWatch();
  void publish(std::vector<WiredAddress> choices, std::string diagnostic);

  System system_;
  // Main queue only.
  std::vector<WiredAddress> choices_;
  std::string diagnostic_ = "Checking cable interfaces\u2026";
  Subscribers<std::vector<WiredAddress>> choiceSubscribers_;
  Subscribers<std::string> diagnosticSubscribers_;
  // The watcher's queue only.
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<platform::DispatchTimer> timer_;
  std::shared_ptr<platform::ReadSource> network_;
  std::uint64_t fastUntil_ = 0;
  double pollInterval_ = fastInterval;
  std::set<std::string> lastIDs_;
  std::set<std::string> classifiedInterfaces_;
  std::set<std::string> wifiInterfaces_;
  bool classificationStale_ = true;
  std::uint64_t classifiedAt_ = 0;
};

}  // namespace olvani
