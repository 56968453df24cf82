/*
 * Compares the live endpoints with the configured links and returns what to retire and what to
 * create; it changes nothing itself, so the caller carries out the plan.
 */
#include "viewer/engine/EndpointPlan.h"

#include <algorithm>

#include "shared/link/CableAddress.h"

namespace olvani {

std::vector<WiredAddress> EndpointPlan::wantedLinks(const std::vector<WiredAddress>& links) {
  std::vector<WiredAddress> wanted;
  for (const auto& link : links) {
    if (wanted.size() == maximumLinks) break;
    if (CableAddress::isLinkLocal(link.address)) wanted.push_back(link);
  }
  return wanted;
}

EndpointPlan EndpointPlan::make(const std::vector<Existing>& endpoints, const std::vector<WiredAddress>& configured,
                                const std::set<std::string>& retiring, const std::optional<std::string>& activeLink,
                                std::uint64_t now) {
  std::set<std::string> wanted;
  for (const auto& link : configured) wanted.insert(link.id());

  EndpointPlan plan;
  std::set<std::string> live;
  for (const auto& endpoint : endpoints) {
    // The first comparison keeps the unsigned difference from wrapping when the clock reads
    // earlier than the creation time. An endpoint made at 1'000'000'000 is idle from 3'000'000'000
    // on, unless a session runs.
    const bool idle = !activeLink && now >= endpoint.createdAt && now - endpoint.createdAt >= idleLifetime;
    if (wanted.empty() || !wanted.contains(endpoint.id) || idle || endpoint.discoveryClosed) {
      plan.retire.push_back(endpoint.id);
    } else {
      live.insert(endpoint.id);
    }
  }
  plan.sessionLinkGone = activeLink && !wanted.contains(*activeLink);
  for (const auto& link : configured) {
    const std::string id = link.id();
    // A link retired by this very plan waits for a later one, since its listener has yet to close.
    const bool retired = std::find(plan.retire.begin(), plan.retire.end(), id) != plan.retire.end();
    if (live.contains(id) || retiring.contains(id) || retired) continue;
    plan.create.push_back(link);
    live.insert(id);  // a link listed twice gets one endpoint
  }
  return plan;
}

}  // namespace olvani
