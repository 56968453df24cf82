// What the Viewer's engine retires and makes on each refresh of its listening endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/link/WiredAddress.h"

namespace olvani {

// Pure planning, so that the rules can be checked without sockets. An endpoint is one cable
// link's listener and discovery socket, keyed by the link's identifier (`WiredAddress::id`).
//
// Without a session every endpoint is retired once it is two seconds old and made again as soon
// as its listener has finished closing, so a link whose socket went stale under us (a sleep, an
// address that came back) is never left listening on a dead socket for long. While a session
// runs, endpoints stay until their link goes or their discovery socket closes.
struct EndpointPlan {
  static constexpr std::size_t maximumLinks = 16;
  // Uptime nanoseconds after which an endpoint is renewed while no session runs.
  static constexpr std::uint64_t idleLifetime = 2'000'000'000;

  // One live endpoint as the plan sees it.
  struct Existing {
    std::string id;
    std::uint64_t createdAt = 0;
    bool discoveryClosed = false;
  };

  // Endpoints to retire, in the order given.
  std::vector<std::string> retire;
  // The session's link is no longer configured: the session ends.
  bool sessionLinkGone = false;
  // Links to make endpoints for, in configured order: neither live after the retirements nor
  // still closing.
  std::vector<WiredAddress> create;

  // The links the engine serves: the link-local ones among `links`, in order, at most 16.
  static std::vector<WiredAddress> wantedLinks(const std::vector<WiredAddress>& links);

  // The plan for a refresh at uptime `now`. `retiring` holds the links whose listener is still
  // closing; `activeLink` is the session's link, nothing without a session.
  static EndpointPlan make(const std::vector<Existing>& endpoints, const std::vector<WiredAddress>& configured,
                           const std::set<std::string>& retiring, const std::optional<std::string>& activeLink,
                           std::uint64_t now);
};

}  // namespace olvani
