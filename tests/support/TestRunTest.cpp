// The exit status by which CTest tells a test program's run as passed, skipped or failed
// (TestRun.h): a skip never hides a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

struct Outcome {
  bool exited = false;
  int status = -1;
};

// Runs the probe with a filter, in this program's environment (the sanitizers' options with it).
Outcome runProbe(const std::string& filter) {
  std::string program = OLVANI_TEST_RUN_PROBE;
  std::string filterFlag = "--gtest_filter=" + filter;
  char* argv[] = {program.data(), filterFlag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "the probe did not start: " << error;
    return {};
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return {};
  if (!WIFEXITED(status)) return {};
  return {true, WEXITSTATUS(status)};
}

struct Case {
  const char* filter;
  int status;
};

class TestRunStatus : public ::testing::TestWithParam<Case> {};

TEST_P(TestRunStatus, TellsSkippedOnlyWhenEveryTestSkippedAndNoneFailed) {
  const Outcome outcome = runProbe(GetParam().filter);
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Runs, TestRunStatus,
                         ::testing::Values(Case{"AllSkip.*", OLVANI_TEST_SKIP_STATUS}, Case{"SomeSkip.*", 0},
                                           Case{"SomeSkip.Passes", 0}, Case{"FailAndSkip.*", 1},
                                           Case{"FailsThenSkips.*", 1}, Case{"NoSuchSuite.*", 1}));

#if defined(__SANITIZE_ADDRESS__)
// The leak check runs after the tests, at the program's exit: a run whose tests all skipped but
// that lost memory fails.
TEST(TestRunLeak, AtTheEndOfARunWhoseTestsAllSkippedFailsIt) {
  const Outcome outcome = runProbe("LeakAndSkip.*");
  EXPECT_FALSE(outcome.exited && (outcome.status == 0 || outcome.status == OLVANI_TEST_SKIP_STATUS));
}
#endif

}  // namespace
