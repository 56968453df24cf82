/*
 * Checks that setup steps are reported over HTTPS and remembered, and that the client beneath
 * keeps its limits on time, certificates and addresses. The fixture gives each test a settings
 * file and a local server, points SetupMilestone at both and makes it act as packaged. Reports run
 * in the background, so a test waits for them before it counts requests. The HttpsClient tests use
 * the client directly, and the SetupFailure test needs no server.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/settings/Defaults.h"
#include "shared/foundation/SetupMilestone.h"
#include "tests/foundation/LocalHttpsServer.h"

using namespace olvani;
using olvani::testing::LocalHttpsServer;

namespace {

class SetupMilestoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::path(::testing::TempDir()) / ("milestones-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since a stored step would
    // suppress a report.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    platform::Defaults::useFileForTesting(folder_ / "defaults.conf");
    server_ = std::make_unique<LocalHttpsServer>(folder_);
    // The server must be running first, because its port is known only after it has started.
    // Reports go to this address with "/setup" added.
    SetupMilestone::setApi(server_->url("/api"));
    SetupMilestone::setClientOptionsForTesting({server_->certificateFile()});
    SetupMilestone::setPackagedForTesting(true);
  }
  void TearDown() override {
    // A report still under way needs the server, so it is waited for before the server goes.
    SetupMilestone::waitForReportsForTesting();
    server_.reset();
    SetupMilestone::setPackagedForTesting(std::nullopt);
    std::filesystem::remove_all(folder_);
  }
  // Waits because reach() can return while its report is still being sent.
  void reachAndWait(const std::string& step) {
    SetupMilestone::reach(step);
    SetupMilestone::waitForReportsForTesting();
  }

  std::filesystem::path folder_;
  std::unique_ptr<LocalHttpsServer> server_;
};

}  // namespace

TEST_F(SetupMilestoneTest, OutsideABundleNothingIsStoredOrSent) {
  // Undoes the packaged setting from SetUp for this test.
  SetupMilestone::setPackagedForTesting(false);
  reachAndWait("viewer-opened");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(SetupMilestone::reached("viewer-opened"));
  platform::Defaults::standard().setBool("setupMilestone.viewer-picture", true);
  EXPECT_TRUE(SetupMilestone::reached("viewer-picture"));  // reading still works
}

TEST_F(SetupMilestoneTest, AcknowledgedReportIsSentOnceWithItsJsonBody) {
  server_->answerNext({204});
  reachAndWait("viewer-opened");
  // Stops the test here if no request came, since the next line reads the first element.
  ASSERT_EQ(server_->requests().size(), 1u);
  const auto request = server_->requests()[0];
  // rfind with position 0 matches at the very start of the head, so this is a prefix test.
  EXPECT_EQ(request.head.rfind("POST /api/setup HTTP/1.1\r\n", 0), 0u) << request.head;
  EXPECT_NE(request.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(request.body, R"({"step":"viewer-opened","app_version":"dev"})");
  EXPECT_TRUE(SetupMilestone::reached("viewer-opened"));
  reachAndWait("viewer-opened");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(SetupMilestoneTest, AnyOtherAnswerLeavesTheReportOpenButTheStepReached) {
  struct Case {
    LocalHttpsServer::Answer answer;
    const char* what;
  };
  // Just 204 acknowledges a report; 200 does not, although it is a success status. In the last
  // case the second member is drop, so its status 0 is not sent.
  const std::vector<Case> cases = {{{200}, "200"}, {{500}, "500"}, {{302}, "redirect"}, {{0, true}, "dropped"}};
  std::size_t sent = 0;
  for (const auto& c : cases) {
    server_->answerNext(c.answer);
    reachAndWait("viewer-picture");
    EXPECT_EQ(server_->requests().size(), ++sent) << c.what << ": the report was not sent again";
    // Without the web service the Viewer must still leave its first setup once it showed a picture.
    EXPECT_TRUE(SetupMilestone::reached("viewer-picture")) << c.what;
    EXPECT_EQ(platform::Defaults::standard().boolValue("setupMilestone.viewer-picture"), true) << c.what;
  }
  server_->answerNext({204});
  // This is the fifth request after four unacknowledged ones. The next reach must leave the count
  // at five.
  reachAndWait("viewer-picture");
  EXPECT_EQ(server_->requests().size(), sent + 1);
  reachAndWait("viewer-picture");
  EXPECT_EQ(server_->requests().size(), sent + 1) << "an acknowledged report went out again";
  EXPECT_TRUE(SetupMilestone::reached("viewer-picture"));
}

TEST_F(SetupMilestoneTest, AStepAnEarlierVersionStoredIsNotReportedAgain) {
  // Earlier versions kept one flag per step and set it only on acknowledgement.
  platform::Defaults::standard().setBool("setupMilestone.viewer-opened", true);
  reachAndWait("viewer-opened");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(SetupMilestone::reached("viewer-opened"));
}

TEST_F(SetupMilestoneTest, CertificateForAnotherNameGetsNothing) {
  // The client trusts this certificate, as its file is handed over below, but connects to
  // 127.0.0.1. The name is therefore the one thing that does not match.
  server_ = std::make_unique<LocalHttpsServer>(folder_, "DNS:elsewhere.invalid");
  SetupMilestone::setApi(server_->url("/api"));
  SetupMilestone::setClientOptionsForTesting({server_->certificateFile()});
  reachAndWait("viewer-found-mac");
  // Without this check the test would also pass if the client had not connected at all.
  EXPECT_GE(server_->connections(), 1u) << "the client never tried";
  EXPECT_TRUE(server_->requests().empty()) << "a request went to a server named otherwise";
}

TEST(HttpsClient, WholeRequestEndsAtItsTimeOutHoweverSlowlyTheServerAnswers) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("https-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  LocalHttpsServer server(folder);
  // A byte of the status line every 500 ms, cut off after 10 s: each single wait is short, the
  // whole is five times the time-out.
  server.answerNext({204, false, false, std::chrono::milliseconds(500)});
  platform::HttpsRequest request;
  request.url = server.url("/api/setup");
  request.timeout = std::chrono::seconds(2);
  const auto started = std::chrono::steady_clock::now();
  const auto status = platform::HttpsClient({server.certificateFile()}).send(request);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(status);
  // The bound lies between the 2 s time-out and the server's 10 s cut-off. It leaves room for a
  // slow machine, yet fails if the client waits until the server gives up.
  EXPECT_LT(took, std::chrono::seconds(8)) << "the request outlived its time-out";
  std::filesystem::remove_all(folder);
}

TEST(HttpsClient, ServerThatClosesWhileTheBodyIsSentFailsTheRequestNotTheProgram) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("https-close-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  LocalHttpsServer server(folder);
  LocalHttpsServer::Answer answer;
  answer.drop = true;
  // The server stops reading after the head and closes with the body unread, which breaks the
  // connection under the client's writes.
  answer.dropOnHead = true;
  server.answerNext(answer);
  platform::HttpsRequest request;
  request.url = server.url("/api/setup");
  // Far more than the socket buffers hold, so the client is still writing when the server resets.
  request.body.assign(32 << 20, 'x');
  // Long enough that the broken connection, not the clock, should end the request.
  request.timeout = std::chrono::seconds(60);
  EXPECT_FALSE(platform::HttpsClient({server.certificateFile()}).send(request));
  std::filesystem::remove_all(folder);
}

TEST_F(SetupMilestoneTest, SecondReachWhileAReportIsUnderWaySendsNothing) {
  // The third member is hold, which keeps the first report open until release().
  server_->answerNext({204, false, true});
  SetupMilestone::reach("viewer-found-mac");
  // Makes sure the first report has reached the server before the second reach, so the two really
  // overlap.
  ASSERT_TRUE(server_->waitForRequests(1));
  SetupMilestone::reach("viewer-found-mac");
  // Has to come before the wait below, as the report gets no answer while it is held.
  server_->release();
  SetupMilestone::waitForReportsForTesting();
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(SetupMilestone::reached("viewer-found-mac"));
}

TEST_F(SetupMilestoneTest, UntrustedCertificateOrPlainAddressSendsNoReport) {
  SetupMilestone::setClientOptionsForTesting({});  // the system's trust store does not know the test server
  reachAndWait("viewer-picture");
  EXPECT_TRUE(server_->requests().empty());

  SetupMilestone::setClientOptionsForTesting({server_->certificateFile()});
  std::string plain = server_->url("/api");
  // Replaces the five characters of "https" and keeps the rest, so host and port still lead to the
  // running server.
  plain.replace(0, 5, "http");
  SetupMilestone::setApi(plain);
  reachAndWait("viewer-picture");
  EXPECT_TRUE(server_->requests().empty());

  // Neither counted as reported: with a trusted https address the report goes out.
  SetupMilestone::setApi(server_->url("/api"));
  server_->answerNext({204});
  reachAndWait("viewer-picture");
  // The count covers the whole test, so one request also shows that both earlier attempts sent
  // nothing.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST(SetupFailure, NamesKnownCausesAndEverythingElseOther) {
  struct Case {
    std::string cause, step;
  };
  // An unknown or empty cause is reported as "other" instead of being passed on in the step's
  // name.
  for (const auto& c : std::vector<Case>{{"display-gone", "host-failed-display-gone"},
                                         {"address", "host-failed-address"},
                                         {"other", "host-failed-other"},
                                         {"unheard-of", "host-failed-other"},
                                         {"", "host-failed-other"}})
    EXPECT_EQ(SetupFailure::step(c.cause), c.step) << c.cause;
  // Changes with the list: adding or removing a cause means updating this number.
  EXPECT_EQ(SetupFailure::causes.size(), 19u);
}

TEST(HttpsClient, AcceptsOnlyHttpsAddressesThatCannotSplitTheRequest) {
  using platform::HttpsClient;
  auto a = HttpsClient::parse("https://example.invalid:8443/api/setup");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "example.invalid");
  EXPECT_EQ(a->port, "8443");
  EXPECT_EQ(a->path, "/api/setup");
  auto v6 = HttpsClient::parse("https://[::1]/x");
  ASSERT_TRUE(v6);
  // The brackets mark off an IPv6 address in a URL and are not part of the host. With no port
  // given, the https default 443 is filled in.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "443");
  // Refused in turn: two other schemes, an empty host, a user name, a port that is not a number,
  // and a path with a space or line break. A space would end the path early in the request line,
  // and a line break would let the rest pass as a header.
  for (const char* bad : {"http://example.invalid/", "ftp://x/", "https://", "https://user@host/", "https://host:port/",
                          "https://host/a b", "https://host/a\r\nX: y"})
    EXPECT_FALSE(HttpsClient::parse(bad)) << bad;
}
