/*
 * Looks for viewers by sending a query with a random nonce over each link-local link and reporting
 * the replies that match it. update picks the links and starts a timer; each tick repeats the
 * queries, replaces closed endpoints and, once the renewal period is over, starts again with new
 * sockets and a new nonce. All state belongs to one queue and has no lock. Callbacks may call back
 * into the browser, so loops that can reach them run over copies, and probe checks that its
 * endpoint is still current.
 */
#include "shared/link/CableDiscoveryBrowser.h"

#include <sys/random.h>

#include <chrono>
#include <limits>
#include <set>

#include "shared/link/CableAddress.h"
#include "shared/link/CableDiscoveryPacket.h"

namespace olvani {

using platform::DispatchTimer;

namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  // Compares by subtraction because a + b could wrap first. With a at 5 below the maximum and b at
  // 10, the result is the maximum, not 4.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Bytes randomNonce() {
  Bytes nonce(CableDiscoveryPacket::nonceSize);
  std::size_t filled = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from filled
  // until the nonce is complete.
  while (filled < nonce.size()) {
    ssize_t got = getrandom(nonce.data() + filled, nonce.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return nonce;
}

}  // namespace

std::shared_ptr<CableDiscoveryBrowser> CableDiscoveryBrowser::create(Queue queue) {
  auto makeSocket = [queue](const WiredAddress& link) -> std::shared_ptr<DiscoveryEndpoint> {
    return CableDiscoverySocket::create(link, false, queue, CableDiscoveryPacket::port);
  };
  return create(queue, platform::systemUptime(), makeSocket);
}

std::shared_ptr<CableDiscoveryBrowser> CableDiscoveryBrowser::create(Queue queue, platform::UptimeSource now,
                                                                     SocketFactory makeSocket) {
  return std::make_shared<CableDiscoveryBrowser>(Private{}, std::move(queue), std::move(now), std::move(makeSocket));
}

CableDiscoveryBrowser::CableDiscoveryBrowser(Private, Queue queue, platform::UptimeSource now, SocketFactory makeSocket)
    : queue_(std::move(queue)), now_(std::move(now)), makeSocket_(std::move(makeSocket)) {}

CableDiscoveryBrowser::~CableDiscoveryBrowser() {
  if (timer_) timer_->cancel();
}

void CableDiscoveryBrowser::renewNonce() {
  nonce_ = randomNonce();
}

void CableDiscoveryBrowser::update(const std::vector<WiredAddress>& links) {
  OLV_REQUIRE_QUEUE(*queue_);
  // A failure callback may drop the owner's last reference; the update finishes all the same.
  auto self = shared_from_this();
  std::vector<WiredAddress> kept;
  for (const auto& link : links) {
    // Counts accepted links only, so addresses that are not link-local use up no places.
    if (kept.size() == maximumLinks) break;
    if (CableAddress::isLinkLocal(link.address)) kept.push_back(link);
  }
  if (kept.empty()) {
    stop();
    return;
  }
  bool changed = linkIDSet(kept) != linkIDSet(links_);
  links_ = std::move(kept);
  std::uint64_t now = now_();
  // New links start a fresh fast period; an update with the same links leaves the running one
  // alone.
  if (changed || !timer_) fastUntil_ = saturatingAdd(now, fastPeriod);
  if (timer_) {
    if (changed) setProbeInterval(fastInterval);
  } else {
    renewNonce();
    refreshedAt_ = now;
    std::weak_ptr<CableDiscoveryBrowser> weak = weak_from_this();
    // The browser owns the timer, so a strong reference in its handler would keep both alive for
    // good.
    timer_ = DispatchTimer::create(queue_, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
    setProbeInterval(fastInterval);
  }
  // Must come last: it makes sockets only while timer_ is set, and its probes carry nonce_.
  reconcileSockets();
}

void CableDiscoveryBrowser::setProbeInterval(double seconds) {
  // tick asks for the slow interval at each firing after the fast period, so an unchanged value
  // must not reschedule the timer.
  if (!timer_ || probeInterval_ == seconds) return;
  probeInterval_ = seconds;
  auto interval = std::chrono::duration_cast<DispatchTimer::Duration>(std::chrono::duration<double>(seconds));
  auto leeway = std::chrono::milliseconds(seconds < 1.0 ? 25 : 100);
  timer_->schedule(interval, interval, leeway);
}

void CableDiscoveryBrowser::tick() {
  OLV_REQUIRE_QUEUE(*queue_);
  auto self = shared_from_this();
  if (!timer_) return;
  std::uint64_t now = now_();
  if (now >= fastUntil_) setProbeInterval(slowInterval);
  // The first test keeps the unsigned subtraction from wrapping: a now of 5 against 8 would
  // otherwise look like a huge age.
  if (now >= refreshedAt_ && now - refreshedAt_ >= renewalPeriod) {
    // Emptying the map before cancelling means that a handler called meanwhile no longer finds its
    // endpoint current and does nothing.
    auto old = std::move(sockets_);
    sockets_.clear();
    for (auto& [id, endpoint] : old) endpoint->cancel();
    refreshedAt_ = now;
    renewNonce();
  }
  // reconcileSockets probes the endpoints it creates, so only those from before it are probed
  // below and no link is queried twice in a tick. After a renewal this copy is empty.
  auto before = sockets_;
  reconcileSockets();
  auto links = links_;  // a callback may stop the browser and clear links_
  for (const auto& link : links) {
    auto it = before.find(link.id());
    if (it != before.end()) probe(it->second, link);
  }
}

void CableDiscoveryBrowser::reconcileSockets() {
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    bool linked = false;
    for (const auto& link : links_) linked = linked || link.id() == it->first;
    if (!linked || it->second->isClosed()) {
      auto endpoint = std::move(it->second);
      it = sockets_.erase(it);
      endpoint->cancel();
    } else {
      ++it;
    }
  }
  auto links = links_;  // a callback below may stop the browser and clear links_
  for (const auto& link : links) {
    if (sockets_.count(link.id())) continue;
    if (!timer_) return;  // a stopped browser makes no sockets
    std::shared_ptr<DiscoveryEndpoint> endpoint;
    try {
      endpoint = makeSocket_(link);
    } catch (const std::exception& error) {
      if (onError) onError(error.what());
      // The link gets no entry in sockets_, so the next tick tries it again.
      continue;
    }
    // Entered before attach and probe, since the handlers and probe act only on the endpoint the
    // map holds.
    sockets_[link.id()] = endpoint;
    attach(endpoint, link);
    probe(endpoint, link);
  }
}

void CableDiscoveryBrowser::attach(const std::shared_ptr<DiscoveryEndpoint>& endpoint, const WiredAddress& link) {
  std::weak_ptr<CableDiscoveryBrowser> weakSelf = weak_from_this();
  // The endpoint stores these handlers, so a strong reference to it would keep it alive through
  // itself.
  std::weak_ptr<DiscoveryEndpoint> weakEndpoint = endpoint;
  // Both handlers act only while this endpoint is still the link's current one.
  auto current = [weakSelf, weakEndpoint, id = link.id()]() -> std::shared_ptr<CableDiscoveryBrowser> {
    auto self = weakSelf.lock();
    auto endpoint = weakEndpoint.lock();
    if (!self || !endpoint || endpoint->isClosed()) return nullptr;
    auto it = self->sockets_.find(id);
    return it != self->sockets_.end() && it->second == endpoint ? self : nullptr;
  };
  endpoint->setOnDatagram([current, link](Bytes payload, std::string source, std::uint16_t) {
    auto self = current();
    // nonce_ is read when the reply arrives, so after a renewal a late answer is judged against
    // the new nonce.
    if (!self || !CableDiscoveryPacket::accepts(payload, self->nonce_, source, link)) return;
    // Calls a copy, so the handler may replace or clear onFound while it runs.
    if (auto onFound = self->onFound) onFound(DiscoveredViewer{std::move(source), link});
  });
  endpoint->setOnError([current, id = link.id()](std::string text) {
    auto self = current();
    if (!self) return;
    // Dropped before the report, so a handler that calls update finds the link free for a new
    // socket.
    self->drop(id);
    if (auto onError = self->onError) onError(text);
  });
}

void CableDiscoveryBrowser::drop(const std::string& id) {
  auto it = sockets_.find(id);
  if (it == sockets_.end()) return;
  auto endpoint = std::move(it->second);
  sockets_.erase(it);
  endpoint->cancel();
}

void CableDiscoveryBrowser::probe(const std::shared_ptr<DiscoveryEndpoint>& endpoint, const WiredAddress& link) {
  auto it = sockets_.find(link.id());
  if (it == sockets_.end() || it->second != endpoint || endpoint->isClosed()) return;
  // IPv6 has no broadcast, so its query goes to a multicast group of link scope; IPv4 uses the
  // limited broadcast address, which routers do not forward.
  std::string destination = CableAddress::isIPv6(link.address) ? "ff02::114" : "255.255.255.255";
  try {
    endpoint->send(CableDiscoveryPacket::query(nonce_), destination, CableDiscoveryPacket::port);
  } catch (const std::exception& error) {
    drop(link.id());
    // A blocked local network is reported through its own callback first and then through onError
    // too.
    if (dynamic_cast<const LocalNetworkBlocked*>(&error) != nullptr) {
      if (auto blocked = onLocalNetworkBlocked) blocked();
    }
    if (auto report = onError) report(error.what());
  }
}

void CableDiscoveryBrowser::stop() {
  OLV_REQUIRE_QUEUE(*queue_);
  if (timer_) {
    // With timer_ gone, a tick returns at once and a reconcileSockets loop further up the stack
    // makes no more sockets.
    timer_->cancel();
    timer_.reset();
  }
  // Forgotten so that the next update schedules its new timer even when the interval is the same
  // as before.
  probeInterval_.reset();
  nonce_.clear();
  auto old = std::move(sockets_);
  sockets_.clear();
  for (auto& [id, endpoint] : old) endpoint->cancel();
  links_.clear();
}

}  // namespace olvani
