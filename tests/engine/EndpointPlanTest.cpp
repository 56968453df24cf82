/*
 * Checks the rules that decide which endpoints to retire and which to create when the configured
 * links change. Each case passes the existing endpoints, the configured links, those still
 * retiring and the session's link to EndpointPlan, and compares the ids in the resulting plan. A
 * separate test covers which links are wanted at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer/engine/EndpointPlan.h"

namespace olvani {
namespace {

constexpr std::uint64_t now = 100'000'000'000;
constexpr std::uint64_t second = 1'000'000'000;

const WiredAddress a("en5", "169.254.10.1", 7);
const WiredAddress b("en5", "fe80::a", 7);
const WiredAddress c("en7", "169.254.20.1", 9);

// Half a second old, well under the two-second idle limit, so its age gives no reason to retire
// it.
EndpointPlan::Existing fresh(const WiredAddress& link) {
  return {link.id(), now - second / 2, false};
}

// The plan retires by id but creates from whole links, so these are reduced to ids for comparison,
// keeping their order.
std::vector<std::string> idsOf(const std::vector<WiredAddress>& links) {
  std::vector<std::string> ids;
  for (const auto& link : links) ids.push_back(link.id());
  return ids;
}

struct PlanCase {
  const char* name;
  std::vector<EndpointPlan::Existing> endpoints;
  std::vector<WiredAddress> configured;
  std::set<std::string> retiring;
  std::optional<std::string> activeLink;
  std::vector<std::string> retire;
  bool sessionLinkGone;
  std::vector<std::string> create;
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, RetiresAndCreates) {
  const auto& p = GetParam();
  const auto plan = EndpointPlan::make(p.endpoints, p.configured, p.retiring, p.activeLink, now);
  EXPECT_EQ(plan.retire, p.retire);
  EXPECT_EQ(plan.sessionLinkGone, p.sessionLinkGone);
  EXPECT_EQ(idsOf(plan.create), p.create);
}

// Built from a, b and c at static initialisation, so those must stay defined above. Without a
// session, an endpoint is retired at exactly two seconds and stays one nanosecond earlier; a
// session suspends that limit, even at 60 seconds. A link retired in a plan is not created in the
// same plan, and one listed as retiring waits until it leaves that set. In the 60-second case the
// session's link b is not configured, so it counts as gone though it has no endpoint.
const PlanCase planCases[] = {
    {"NewLinksInConfiguredOrder", {}, {c, a, b}, {}, std::nullopt, {}, false, {c.id(), a.id(), b.id()}},
    {"LiveEndpointsStay", {fresh(a), fresh(b)}, {a, b, c}, {}, std::nullopt, {}, false, {c.id()}},
    {"LinkGone", {fresh(a), fresh(b)}, {a}, {}, std::nullopt, {b.id()}, false, {}},
    {"NothingConfigured", {fresh(a), fresh(b)}, {}, {}, std::nullopt, {a.id(), b.id()}, false, {}},
    {"SessionLinkGone", {fresh(a), fresh(b)}, {b}, {}, a.id(), {a.id()}, true, {}},
    {"SessionLinkStillConfigured", {fresh(a)}, {a}, {}, a.id(), {}, false, {}},
    {"ClosedDiscoveryRetiredNotRemadeAtOnce",
     {{a.id(), now - second / 2, true}, fresh(b)},
     {a, b},
     {},
     std::nullopt,
     {a.id()},
     false,
     {}},
    {"IdleEndpointAtTwoSeconds", {{a.id(), now - 2 * second, false}}, {a}, {}, std::nullopt, {a.id()}, false, {}},
    {"IdleEndpointJustUnderTwoSeconds", {{a.id(), now - 2 * second + 1, false}}, {a}, {}, std::nullopt, {}, false, {}},
    {"OldEndpointStaysDuringASession", {{a.id(), now - 60 * second, false}}, {a}, {}, b.id(), {}, true, {}},
    {"ClockBeforeCreation", {{a.id(), now + second, false}}, {a}, {}, std::nullopt, {}, false, {}},
    {"RetiringLinkWaitsForItsListener", {}, {a, b}, {a.id()}, std::nullopt, {}, false, {b.id()}},
    {"RetiringLinkRemadeOnceItsListenerClosed", {}, {a, b}, {}, std::nullopt, {}, false, {a.id(), b.id()}},
    {"LinkListedTwiceGetsOneEndpoint", {}, {a, a}, {}, std::nullopt, {}, false, {a.id()}},
};

INSTANTIATE_TEST_SUITE_P(Endpoints, Plan, ::testing::ValuesIn(planCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndpointPlan, ServesTheFirstSixteenLinkLocalLinksInOrder) {
  std::vector<WiredAddress> links;
  links.emplace_back("en0", "10.0.0.5", 2);
  links.emplace_back("en1", "2001:db8::5", 3);
  for (int i = 0; i < 20; ++i)
    links.emplace_back("en" + std::to_string(i + 10), "169.254.30." + std::to_string(i + 1), 4);
  // The two routable links are dropped before the limit applies, so they take up none of the
  // sixteen places: of en10 to en29, en10 to en25 remain.
  const auto wanted = EndpointPlan::wantedLinks(links);
  ASSERT_EQ(wanted.size(), 16u);
  EXPECT_EQ(wanted.front().interface, "en10");
  EXPECT_EQ(wanted.back().interface, "en25");
  EXPECT_TRUE(EndpointPlan::wantedLinks({links[0], links[1]}).empty());
}

}  // namespace
}  // namespace olvani
