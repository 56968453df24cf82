// The cable link across two network namespaces joined by a veth pair: discovery, connections
// and the link watcher on real interfaces. Each side runs link_netns_agent inside its namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/NetnsFixture.h"

namespace olvani {
namespace {

using testing::CableNetns;

struct Outcome {
  int viewerStatus = -1;
  int hostStatus = -1;
  std::string viewerOutput;
  std::string hostOutput;
};

bool passedOne(const std::string& output) {
  return output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

std::vector<std::string> agent(const std::string& role) {
  return {OLV_LINK_NETNS_AGENT, "--gtest_filter=" + role};
}

// Runs a viewer role and, beside it, a host role; the viewer stops once the host is done.
Outcome runPair(const CableNetns& net, const std::string& viewerRole, const std::string& hostRole) {
  std::string stop = "/tmp/olv-netns-stop-" + std::to_string(getpid()) + "-" + net.viewer.ns;
  std::remove(stop.c_str());
  Outcome outcome;
  auto viewer = net.spawn(net.viewer.ns, agent("Viewer." + viewerRole), {"OLV_AGENT=1", "OLV_AGENT_STOP=" + stop});
  auto host = net.spawn(net.host.ns, agent("Host." + hostRole), {"OLV_AGENT=1"});
  outcome.hostStatus = host->wait(outcome.hostOutput);
  std::fclose(std::fopen(stop.c_str(), "w"));
  outcome.viewerStatus = viewer->wait(outcome.viewerOutput);
  std::remove(stop.c_str());
  return outcome;
}

void expectBothPassed(const Outcome& o) {
  EXPECT_EQ(o.hostStatus, 0) << o.hostOutput;
  EXPECT_TRUE(passedOne(o.hostOutput)) << o.hostOutput;
  EXPECT_EQ(o.viewerStatus, 0) << o.viewerOutput;
  EXPECT_TRUE(passedOne(o.viewerOutput)) << o.viewerOutput;
}

bool said(const std::string& output, const std::string& line) {
  return output.find("@@ " + line + "\n") != std::string::npos;
}

// One scenario: a viewer role and a host role, and what the viewer must or must not report.
struct Scenario {
  const char* name;
  const char* viewerRole;
  const char* hostRole;
  bool secondPair;
  std::vector<std::string> viewerSays;
  std::vector<std::string> viewerNeverMentions;
};

class LinkNetnsPair : public ::testing::TestWithParam<Scenario> {};

TEST_P(LinkNetnsPair, BothSidesPass) {
  const Scenario& s = GetParam();
  OLV_CABLE_NETNS_OR_SKIP(net, s.secondPair);
  auto o = runPair(*net, s.viewerRole, s.hostRole);
  expectBothPassed(o);
  for (const auto& line : s.viewerSays) EXPECT_TRUE(said(o.viewerOutput, line)) << line << "\n" << o.viewerOutput;
  for (const auto& text : s.viewerNeverMentions) {
    EXPECT_EQ(o.viewerOutput.find(text), std::string::npos) << text << "\n" << o.viewerOutput;
  }
}

const Scenario scenarios[] = {
    {"BrowserFindsTheViewerOverBothFamilies", "AnswersDiscovery", "BrowserFindsTheViewerOnBothFamilies", false, {}, {}},
    // Two probes within the pause get one answer, which echoes the query's nonce.
    {"DiscoveryAnswersOncePerPause",
     "AnswersDiscovery",
     "TwoQuickProbesGetOneAnswerWithTheNonce",
     false,
     {"limited fe80::b", "limited 169.254.10.2"},
     {}},
    // The probes from routable sources did arrive, and were refused.
    {"DiscoveryIgnoresRoutableSources",
     "AnswersDiscovery",
     "ProbesFromRoutableAddressesGetNoAnswer",
     false,
     {"ignored 10.0.0.2", "ignored 2001:db8::2"},
     {}},
    {"DiscoveryOnAnotherCableNeverArrives",
     "AnswersDiscovery",
     "ProbesOnTheSecondCableStayThere",
     true,
     {},
     {"query 169.254.20.2", "query fe80::d"}},
    {"ConnectionsExchangeEndAndFailByName",
     "EchoesConnections",
     "ConnectsExchangesAndEnds",
     false,
     {"eos fe80::a", "eos 169.254.10.1"},
     {}},
    {"RepeatedConnectAndCancelReleasesEverything",
     "EchoesConnections",
     "RepeatedConnectAndCancelReleasesEverything",
     false,
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(LinkNetns, LinkNetnsPair, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(LinkNetns, LinkWatcherFollowsAddressesAndLinkState) {
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  auto watcher = net->spawn(net->viewer.ns, agent("Links.FollowTheCable"), {"OLV_AGENT=1"});
  std::string output;
  EXPECT_EQ(watcher->wait(output), 0) << output;
  EXPECT_TRUE(passedOne(output)) << output;
}

}  // namespace
}  // namespace olvani
