/*
 * Finds the computer's cable links by scanning its addresses on a timer and after network
 * notifications, and hands the result to subscribers. The scanning state belongs to queue_; scan
 * filters the addresses, and publish carries the outcome to the main queue, where the published
 * values and the subscriber lists live. Polling is fast for a period after the start, a trigger or
 * a change in the links, then slow. If the notification socket cannot be opened, polling alone
 * carries on. Queued work holds weak pointers, so it does not keep a forgotten watcher alive.
 */
#include "shared/link/WiredLinks.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "shared/foundation/ProductIdentity.h"

namespace olvani {

using platform::DispatchQueue;
using platform::DispatchTimer;

namespace {

constexpr const char* sysClassNet = "/sys/class/net/";

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::set<std::string> sysfsWirelessInterfaces() {
  std::set<std::string> wireless;
  DIR* dir = opendir(sysClassNet);
  if (dir == nullptr) return wireless;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!WiredLinks::isSafeInterfaceName(name)) continue;
    std::string base = sysClassNet + name;
    if (exists(base + "/wireless") || exists(base + "/phy80211")) wireless.insert(name);
  }
  closedir(dir);
  return wireless;
}

// Only a carrier file whose first line is exactly 0 marks a link inactive. A missing or unreadable
// file answers false, so it does not exclude the link.
bool sysfsLinkInactive(const std::string& name) {
  if (!WiredLinks::isSafeInterfaceName(name)) return false;
  std::ifstream carrier(sysClassNet + name + "/carrier");
  std::string value;
  return carrier && std::getline(carrier, value) && value == "0";
}

bool hasCandidatePrefix(const std::string& name) {
  // rfind from position 0 can match only at the start: enp3s0 passes by "en", wlan0 by nothing.
  return std::any_of(WiredLinks::candidatePrefixes.begin(), WiredLinks::candidatePrefixes.end(),
                     [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; });
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::vector<std::string> orderedIDs(const std::vector<WiredAddress>& links) {
  std::vector<std::string> ids;
  for (const auto& link : links) ids.push_back(link.id());
  return ids;
}

template <typename T, typename Subscribers>
void notify(Subscribers& subscribers, const T& value) {
  // Dropping a Subscription leaves its weak pointer in the list, so expired entries are pruned
  // here.
  std::erase_if(subscribers, [](const auto& weak) { return weak.expired(); });
  auto snapshot = subscribers;  // a subscriber may subscribe or unsubscribe
  for (const auto& weak : snapshot) {
    // The lock keeps the function alive during its own call, even if it drops its Subscription;
    // one dropped earlier in this round is skipped.
    if (auto subscriber = weak.lock()) (*subscriber)(value);
  }
}

}  // namespace

// Allocated once and never freed, so the list can still be read while static objects are destroyed
// at exit.
const std::vector<std::string>& WiredLinks::candidatePrefixes =
    *new std::vector<std::string>{"en", "bridge", "eth", "usb", "thunderbolt"};

WiredLinks::System WiredLinks::System::live() {
  System system;
  system.addresses = LocalAddress::list;
  system.wirelessInterfaces = sysfsWirelessInterfaces;
  system.linkInactive = sysfsLinkInactive;
  system.interfaceIndex = [](const std::string& name) {
    return static_cast<std::uint32_t>(if_nametoindex(name.c_str()));
  };
  system.now = platform::systemUptime();
  return system;
}

bool WiredLinks::isSafeInterfaceName(const std::string& name) {
  // The name is joined into a path under sysClassNet, so it has to be a single component.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::shared_ptr<WiredLinks> WiredLinks::create(System system) {
  auto links = std::make_shared<WiredLinks>(Private{}, std::move(system));
  // begin needs weak_from_this, which is empty until a shared_ptr owns the object, so the
  // constructor could not do this work.
  links->begin();
  return links;
}

WiredLinks::WiredLinks(Private, System system)
    : system_(std::move(system)), queue_(DispatchQueue::create("olvani.interface-discovery")) {}

WiredLinks::~WiredLinks() {
  if (timer_) timer_->cancel();
  if (network_) network_->cancel();
}

void WiredLinks::begin() {
  fastUntil_ = system_.now() + fastPeriod;
  std::weak_ptr<WiredLinks> weak = weak_from_this();
  // The notification socket is opened on the watcher's queue, like every scan.
  if (system_.watchNetwork) {
    queue_->async([weak] {
      if (auto self = weak.lock()) self->openNetworkWatch();
    });
  }
  timer_ = DispatchTimer::create(queue_, [weak] {
    if (auto self = weak.lock()) self->scan();
  });
  timer_->schedule(DispatchTimer::Duration::zero(),
                   std::chrono::duration_cast<DispatchTimer::Duration>(std::chrono::duration<double>(fastInterval)),
                   std::chrono::milliseconds(25));
}

void WiredLinks::openNetworkWatch() {
  // Non-blocking, because the handler below reads until nothing is left and would otherwise hold
  // up the queue, scans included.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return;
  }
  std::weak_ptr<WiredLinks> weak = weak_from_this();
  network_ = platform::ReadSource::create(
      fd, queue_,
      [weak, fd] {
        // The messages only say that something changed: the scan reads the whole state anew,
        // so their contents are never parsed. An overrun (ENOBUFS) is a change too.
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
          ssize_t got = recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0 && !(got < 0 && (errno == ENOBUFS || errno == EINTR))) break;
        }
        if (auto self = weak.lock()) self->triggered();
      },
      [fd] { close(fd); });
  // An empty network_ is how scan knows that it depends on polling alone.
  if (network_->isCancelled()) network_.reset();
}

void WiredLinks::refresh() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->triggered();
  });
}

void WiredLinks::triggered() {
  // Forces a new wireless check even when the candidate names are the same as before.
  classificationStale_ = true;
  fastUntil_ = system_.now() + fastPeriod;
  scan();
}

double WiredLinks::pollInterval() const {
  double interval = 0;
  // The scans write pollInterval_ on the queue, so it is read there too, and the caller waits for
  // that.
  queue_->sync([&] { interval = pollInterval_; });
  return interval;
}

void WiredLinks::setPollInterval(double seconds) {
  // scan calls this every time; rescheduling for an unchanged interval would restart the wait.
  if (seconds == pollInterval_) return;
  pollInterval_ = seconds;
  if (!timer_) return;
  auto interval = std::chrono::duration_cast<DispatchTimer::Duration>(std::chrono::duration<double>(seconds));
  // The first firing is a whole interval away, since the calling scan is already reading the
  // current state.
  timer_->schedule(interval, interval, std::chrono::milliseconds(seconds < 1.0 ? 25 : 100));
}

void WiredLinks::scan() {
  std::uint64_t now = system_.now();
  std::vector<LocalAddress> list = system_.addresses();
  std::set<std::string> candidates;
  for (const auto& entry : list) {
    if (hasCandidatePrefix(entry.interface)) candidates.insert(entry.interface);
  }

  // The wireless set is reused until a trigger, a different set of candidate names or its age
  // makes it stale.
  if (classificationStale_ || candidates != classifiedInterfaces_ || now - classifiedAt_ >= classificationLifetime) {
    wifiInterfaces_ = system_.wirelessInterfaces();
    classifiedInterfaces_ = candidates;
    classificationStale_ = false;
    classifiedAt_ = now;
  }

  std::set<std::string> inactive;
  // Carriers are consulted only while notifications are active; otherwise no link is left out as
  // inactive.
  if (network_) {
    for (const auto& name : candidates) {
      if (!wifiInterfaces_.count(name) && system_.linkInactive(name)) inactive.insert(name);
    }
  }

  std::vector<WiredAddress> choices;
  for (const auto& entry : list) {
    if (wifiInterfaces_.count(entry.interface) || inactive.count(entry.interface)) continue;
    if (!hasCandidatePrefix(entry.interface)) continue;
    std::uint32_t index = system_.interfaceIndex(entry.interface);
    // An index of 0 means the name did not resolve, as when the interface vanished after the
    // listing.
    if (index != 0) choices.emplace_back(entry.interface, entry.address, index);
  }

  std::set<std::string> ids = linkIDSet(choices);
  // Compared as sets: a new order alone does not prolong the fast period, though publish still
  // passes it on.
  if (ids != lastIDs_) {
    fastUntil_ = now + fastPeriod;
    lastIDs_ = std::move(ids);
  }
  setPollInterval(now < fastUntil_ ? fastInterval : slowInterval);

  std::vector<std::string> labels;
  for (const auto& entry : list) labels.push_back(entry.label());
  std::string diagnostic = ProductIdentity::name + " " + ProductIdentity::version() + "\n" +
                           "Local link addresses: " + (labels.empty() ? "none" : joined(labels)) + "\n" +
                           "Wi-Fi excluded: " + joined({wifiInterfaces_.begin(), wifiInterfaces_.end()}) + "\n" +
                           "Inactive links excluded: " + joined({inactive.begin(), inactive.end()}) + "\n" +
                           "Selectable cable addresses: " + std::to_string(choices.size()) + "\n" +
                           "Discovery: IPv6 + IPv4; network notifications " +
                           (network_ ? "active" : "unavailable (polling)");
  publish(std::move(choices), std::move(diagnostic));
}

void WiredLinks::publish(std::vector<WiredAddress> choices, std::string diagnostic) {
  // The published values and subscriber lists have no lock. They are changed here on the main
  // queue, so the subscribe methods belong there too.
  DispatchQueue::main()->async(
      [weak = weak_from_this(), choices = std::move(choices), diagnostic = std::move(diagnostic)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // The ids are compared in order, and an unchanged list calls no subscriber.
        if (orderedIDs(self->choices_) != orderedIDs(choices)) {
          self->choices_ = std::move(choices);
          notify(self->choiceSubscribers_, self->choices_);
        }
        if (self->diagnostic_ != diagnostic) {
          self->diagnostic_ = std::move(diagnostic);
          notify(self->diagnosticSubscribers_, self->diagnostic_);
        }
      });
}

WiredLinks::Subscription WiredLinks::subscribeChoices(
    std::function<void(const std::vector<WiredAddress>&)> subscriber) {
  auto self = shared_from_this();  // the subscriber may forget the watcher while it reads
  auto shared = std::make_shared<std::function<void(const std::vector<WiredAddress>&)>>(std::move(subscriber));
  // The list's entry is weak, so the returned pointer is what keeps the subscription, and letting
  // go of it ends it. The subscriber gets the current links before this method returns.
  choiceSubscribers_.push_back(shared);
  (*shared)(choices_);
  return shared;
}

WiredLinks::Subscription WiredLinks::subscribeDiagnostic(std::function<void(const std::string&)> subscriber) {
  auto self = shared_from_this();
  auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(subscriber));
  // Registered before the first call, so a subscriber that triggers another round from inside it
  // is already in the list.
  diagnosticSubscribers_.push_back(shared);
  (*shared)(diagnostic_);
  return shared;
}

}  // namespace olvani
