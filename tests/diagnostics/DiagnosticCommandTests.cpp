#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shared/diagnostics/DiagnosticCommand.h"
#include "shared/diagnostics/DiagnosticPrivacy.h"
#include "tests/diagnostics/DiagnosticsTestSupport.h"

namespace olvani::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds deadline = DiagnosticCommand::terminateAfter + DiagnosticCommand::killAfter;
// What a busy machine may add to the deadline before the call returns.
constexpr milliseconds slack{3000};

// A folder of small shell scripts, gone with the fixture. The process adopts what its commands
// leave behind, so a test can tell whether they still run and reap them.
class DiagnosticCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  std::string script(const std::string& name, const std::string& body) {
    fs::path path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string file(const std::string& name) const { return (folder_ / name).string(); }

  // The process id a script wrote to a file, once it is there.
  std::optional<pid_t> writtenPid(const std::string& name) const {
    std::ifstream in(folder_ / name);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // Whether a process of that id is gone or dead (a zombie this process then reaps), within a
  // generous wait for a signal that has already been sent.
  static bool ends(pid_t pid) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
        waitpid(pid, nullptr, WNOHANG);
        return true;
      }
      usleep(10'000);
    }
    return false;
  }

  TemporaryFolder folder_{"olvani-commands"};
};

struct Timed {
  DiagnosticCommand result;
  milliseconds took;
};

Timed timedRun(const std::string& path, const std::vector<std::string>& arguments = {}) {
  auto start = Clock::now();
  DiagnosticCommand result = DiagnosticCommand::run(path, arguments);
  return {result, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

TEST_F(DiagnosticCommandTest, RunsACommandWithItsArguments) {
  auto [result, took] = timedRun("/usr/bin/uname", {"-s"});
  EXPECT_EQ(result.command, "/usr/bin/uname -s");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "Linux\n");
}

TEST_F(DiagnosticCommandTest, KeepsBothOutputsAndTheExitCodeAndRedacts) {
  std::string path = script("both", "echo out; echo 'err a4:83:e7:12:34:56' >&2; exit 7");
  auto [result, took] = timedRun(path);
  EXPECT_EQ(result.exitStatus, 7);
  EXPECT_EQ(result.output, "out\nerr " + std::string(DiagnosticPrivacy::hardwareAddressOmitted) + "\n");
}

TEST_F(DiagnosticCommandTest, InputIsTheNullDevice) {
  // A command that reads its input ends at once instead of waiting for the deadline.
  auto [result, took] = timedRun(script("reads", "cat; echo read"));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "read\n");
  EXPECT_LT(took, DiagnosticCommand::terminateAfter);
}

struct LimitCase {
  const char* name;
  int bytes;
  bool limited;
};

class OutputLimit : public DiagnosticCommandTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(OutputLimit, KeepsTheFirst64KiB) {
  std::string path = script("prints", "head -c " + std::to_string(GetParam().bytes) + " /dev/zero | tr '\\0' x");
  auto [result, took] = timedRun(path);
  EXPECT_EQ(result.exitStatus, 0);
  std::string kept(std::min<std::size_t>(GetParam().bytes, DiagnosticCommand::outputLimit), 'x');
  if (GetParam().limited) kept += "\n[Output limited to 64 KiB]";
  EXPECT_EQ(result.output, kept);
  EXPECT_LT(took, deadline + slack);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OutputLimit,
                         ::testing::Values(LimitCase{"Exactly", 65536, false}, LimitCase{"OneMore", 65537, true},
                                           LimitCase{"FarMore", 5 << 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DeadlineCase {
  const char* name;
  std::string body;
  int exitStatus;
  milliseconds atLeast;
};

class Deadline : public DiagnosticCommandTest, public ::testing::WithParamInterface<DeadlineCase> {};

// Each script writes its own process id to "child", and that of what it leaves running to
// "grandchild", and prints "started".
TEST_P(Deadline, EndsInTimeWithWhatWasPrintedAndLeavesNothingRunning) {
  std::string body = "echo $$ > " + file("child") + "\n" + GetParam().body;
  auto [result, took] = timedRun(script("command", body));
  EXPECT_EQ(result.exitStatus, GetParam().exitStatus);
  EXPECT_EQ(result.output, "started\n");
  EXPECT_GE(took, GetParam().atLeast);
  EXPECT_LT(took, deadline + slack);
  for (const char* name : {"child", "grandchild"}) {
    if (auto pid = writtenPid(name)) {
      EXPECT_TRUE(ends(*pid)) << name << " " << *pid << " still runs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Deadline,
    ::testing::Values(
        // Asked to terminate after 3 s, and does: ended by SIGTERM.
        DeadlineCase{"Terminated", "echo started\nexec sleep 60", SIGTERM, DiagnosticCommand::terminateAfter},
        // Ignores that request: killed a second later.
        DeadlineCase{"IgnoresTerminate", "trap '' TERM\necho started\nexec sleep 60", SIGKILL, deadline},
        // Has ended, but what it started holds the pipe open, and ignores the request too.
        DeadlineCase{"GrandchildHoldsThePipe",
                     "(trap '' TERM; exec sleep 60) &\necho $! > " + std::string("$(dirname $0)/grandchild") +
                         "\necho started\nexit 3",
                     3, deadline}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagnosticCommandTest, MissingCommandGivesMinusOneAndTheReason) {
  auto [result, took] = timedRun(file("missing"), {"-x"});
  EXPECT_EQ(result.command, file("missing") + " -x");
  EXPECT_EQ(result.exitStatus, -1);
  EXPECT_EQ(result.output, "The command " + file("missing") + " could not be started: No such file or directory.");
}

TEST_F(DiagnosticCommandTest, StartErrorsAreRedactedToo) {
  ScopedEnvironment home("HOME", folder_.path().string());
  auto [result, took] = timedRun(file("missing"));
  EXPECT_EQ(result.output, "The command ~/missing could not be started: No such file or directory.");
}

TEST_F(DiagnosticCommandTest, RelativePathIsNotStarted) {
  auto [result, took] = timedRun("uname", {"-s"});
  EXPECT_EQ(result.exitStatus, -1);
  EXPECT_EQ(result.output, "The command uname is not an absolute path.");
}

TEST_F(DiagnosticCommandTest, ScriptThatCannotBeRunGivesMinusOne) {
  fs::path path = folder_ / "plain";
  std::ofstream(path) << "echo never\n";
  chmod(path.c_str(), 0644);
  auto [result, took] = timedRun(path.string());
  EXPECT_EQ(result.exitStatus, -1);
  EXPECT_EQ(result.output, "The command " + path.string() + " could not be started: Permission denied.");
}

}  // namespace
}  // namespace olvani::testing
