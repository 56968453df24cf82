// Sessions across two network namespaces joined by a veth pair named like a cable, over IPv4
// and IPv6 link-local addresses: a Viewer and a Host Peer, and a Host that replays a box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/link/Peer.h"
#include "tests/support/NetnsFixture.h"

namespace olvani {
namespace {

// Each test runs a Viewer agent in one namespace and a Host or replaying agent in the other, then
// judges the run by exit statuses and by the marked lines the agents print. runPair launches both
// in order, waits for them and returns an Outcome that the tests check. said looks for the "@@ "
// mark, the text and its newline together, so "ready" is not found in "@@ ready panel 5K all". The
// bool parameter picks the address family, so each test runs twice.
bool said(const std::string& output, const std::string& line) {
  return output.find("@@ " + line + "\n") != std::string::npos;
}

struct Outcome {
  int viewerStatus, hostStatus;
  std::string viewerOutput, hostOutput;
};

Outcome runPair(const testing::CableNetns& net, const std::string& hostRole, bool ipv6) {
  const std::string viewerAddress = ipv6 ? net.viewer.ipv6 : net.viewer.ipv4;
  const std::string hostAddress = ipv6 ? net.host.ipv6 : net.host.ipv4;
  Outcome run{};
  auto viewer = net.spawn(net.viewer.ns,
                          {OLV_SESSION_NETNS_AGENT, "viewer", net.viewer.interface, viewerAddress, viewerAddress}, {});
  // The Host connects only once the Viewer's agent says it listens.
  if (!viewer->waitForOutput("@@ listening")) {
    // The -1 and the text in hostOutput make the caller's check of hostStatus fail with the reason
    // printed.
    run.viewerStatus = viewer->wait(run.viewerOutput, std::chrono::seconds(1));
    run.hostStatus = -1;
    run.hostOutput = "not started: the Viewer never listened";
    return run;
  }
  auto host =
      net.spawn(net.host.ns, {OLV_SESSION_NETNS_AGENT, hostRole, net.host.interface, hostAddress, viewerAddress}, {});
  // Each agent gets its own 40 seconds, and the Host is collected first.
  run.hostStatus = host->wait(run.hostOutput, std::chrono::seconds(40));
  run.viewerStatus = viewer->wait(run.viewerOutput, std::chrono::seconds(40));
  return run;
}

class SessionNetns : public ::testing::TestWithParam<bool> {};

TEST_P(SessionNetns, ViewerAndHostPairGreetAndAcknowledgeFrames) {
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  const Outcome run = runPair(*net, "host", GetParam());
  EXPECT_EQ(run.hostStatus, 0) << run.hostOutput;
  EXPECT_TRUE(said(run.hostOutput, "ready panel 5K all")) << run.hostOutput;
  EXPECT_TRUE(said(run.hostOutput, "acks 123")) << run.hostOutput;
  EXPECT_EQ(run.viewerStatus, 0) << run.viewerOutput;
  EXPECT_TRUE(said(run.viewerOutput, "ready")) << run.viewerOutput;
  EXPECT_TRUE(said(run.viewerOutput, "message 2 1048576")) << run.viewerOutput;
  EXPECT_TRUE(said(run.viewerOutput, "close Peer disconnected before the packet finished.")) << run.viewerOutput;
}

TEST_P(SessionNetns, ViewerRefusesAReplayedBox) {
  OLV_CABLE_NETNS_OR_SKIP(net, false);
  const Outcome run = runPair(*net, "replay", GetParam());
  EXPECT_EQ(run.hostStatus, 0) << run.hostOutput;
  // The Viewer is judged here by what it printed, not by its exit status.
  EXPECT_TRUE(said(run.viewerOutput, "message 2 2")) << run.viewerOutput;
  EXPECT_TRUE(
      said(run.viewerOutput, "close Pairing or data verification failed: Rejected replayed or out-of-order message."))
      << run.viewerOutput;
}

// The generator turns the parameter into the end of the test's name, so false runs as .../IPv4 and
// true as .../IPv6.
INSTANTIATE_TEST_SUITE_P(Cable, SessionNetns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("IPv6") : std::string("IPv4"); });

}  // namespace
}  // namespace olvani
