#include "tests/support/TestRun.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace olvani::testing {

int runAllTests() {
  const int status = RUN_ALL_TESTS();
  if (status != 0 || ::testing::GTEST_FLAG(list_tests)) return status;
  const auto& unit = *::testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() == 0) {
    std::fprintf(stderr, "No test matches the filter \"%s\".\n", ::testing::GTEST_FLAG(filter).c_str());
    return 1;
  }
  // Only tests that ran count as skipped: a skip inside a test that also failed made the status
  // above a failure already.
  if (unit.skipped_test_count() == unit.test_to_run_count()) return OLVANI_TEST_SKIP_STATUS;
  return 0;
}

}  // namespace olvani::testing
