// How every test program ends: the tests' status as CTest reads it.
#pragma once

namespace olvani::testing {

// Runs the tests GoogleTest was told to run (InitGoogleTest first) and returns the program's exit
// status: 0 when they passed, some of them perhaps skipped; the skip status (SKIP_RETURN_CODE in
// cmake/Olvani.cmake) when every one of them skipped and none failed, which CTest reports as
// skipped; otherwise a failure, also when a filter selected no test at all, which a stale list of
// a program's suites would otherwise pass without running anything.
int runAllTests();

}  // namespace olvani::testing
