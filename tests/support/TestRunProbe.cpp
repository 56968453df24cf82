// Suites with every mix of passed, skipped and failed tests, run one at a time by TestRunTest.cpp
// (never by CTest itself: some of them fail on purpose).
#include <gtest/gtest.h>

namespace {

TEST(AllSkip, First) {
  GTEST_SKIP() << "nothing to test here";
}
TEST(AllSkip, Second) {
  GTEST_SKIP();
}

TEST(SomeSkip, Passes) {
  SUCCEED();
}
TEST(SomeSkip, Skips) {
  GTEST_SKIP();
}

TEST(FailAndSkip, Fails) {
  ADD_FAILURE() << "on purpose";
}
TEST(FailAndSkip, Skips) {
  GTEST_SKIP();
}

TEST(FailsThenSkips, One) {
  ADD_FAILURE() << "on purpose";
  GTEST_SKIP();
}

// Skips after losing memory: the leak check at the program's end fails the run.
TEST(LeakAndSkip, One) {
  int* volatile lost = new int[16]{};
  static_cast<void>(lost);
  GTEST_SKIP();
}

}  // namespace
