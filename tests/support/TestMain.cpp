// The main() of a test program that has none of its own.
#include <gtest/gtest.h>

#include "tests/support/TestRun.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return olvani::testing::runAllTests();
}
