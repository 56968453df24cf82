# Read by CTest, not by the build: registers a GoogleTest program's tests, one CTest test per
# GoogleTest suite (olvani_add_test in Olvani.cmake writes the call).
#
# Each test program runs once per suite, with --gtest_filter=SUITE.*, rather than once per test:
# starting and ending a program under the sanitizers (page faults of the shadow memory, the leak
# check at exit, loading the libraries) costs more processor time than most tests themselves, and
# a window test's program starts its private X server or Wayland session once for all of a suite.
#
# olvani_register_suites(EXECUTABLE path LIST file PREFIX p SUFFIX s LABEL area TIMEOUT seconds
#                        RUN_SERIAL on|off COSTS file SKIP_CODE status
#                        ENVIRONMENT list MODIFICATION list)
# Lists the program's tests and writes LIST, a CTest file that registers its suites:
# - the test named PREFIX SUITE SUFFIX, labelled LABEL;
# - TIMEOUT is one test's limit, and the suite's is that times its number of tests, so a suite
#   gets at least the time its tests had one by one;
# - a program whose tests all skipped ends with SKIP_CODE (tests/support/TestRun.h), which CTest
#   reports as skipped; any failure ends with another status and fails the suite. An exit status
#   rather than a pattern of the output: CTest reports a test whose output matches a skip pattern
#   as skipped even when it failed, and a suite's output shows a skipped test beside its others;
# - COSTS is a table of the suites that take longest (lines "NAME SECONDS"), given to CTest as
#   their COST: CTest starts the costliest first, which on a fresh build folder (without the
#   times of an earlier run) keeps a long suite from starting last and running alone.
function(olvani_register_suites)
  cmake_parse_arguments(S "" "EXECUTABLE;LIST;PREFIX;SUFFIX;LABEL;TIMEOUT;RUN_SERIAL;COSTS;SKIP_CODE"
                        "ENVIRONMENT;MODIFICATION" ${ARGN})
  execute_process(COMMAND "${S_EXECUTABLE}" --gtest_list_tests
                  TIMEOUT 120 OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${S_EXECUTABLE} failed (${result}):\n${output}${errors}")
  endif()

  set(costs)
  if(EXISTS "${S_COSTS}")
    file(STRINGS "${S_COSTS}" costLines REGEX "^[^#]")
    foreach(line IN LISTS costLines)
      if(line MATCHES "^([^ ]+) +([0-9.]+)$")
        set(cost_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
      endif()
    endforeach()
  endif()

  # The listing: a line "SUITE." (with "  # TypeParam = ..." after a typed suite's name) starts
  # a suite, and each line indented by two spaces below it is one of its tests.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      set(suite ${CMAKE_MATCH_1})
      list(APPEND suites ${suite})
      set(count_${suite} 0)
    elseif(line MATCHES "^  [^ ]" AND suite)
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endforeach()
  if(NOT suites)
    message(FATAL_ERROR "${S_EXECUTABLE} lists no test:\n${output}${errors}")
  endif()

  set(script "")
  foreach(suite IN LISTS suites)
    if(count_${suite} EQUAL 0)
      continue()  # a line of the program's own output, not a suite
    endif()
    set(name "${S_PREFIX}${suite}${S_SUFFIX}")
    math(EXPR timeout "${S_TIMEOUT} * ${count_${suite}}")
    set(cost 0)
    if(DEFINED cost_${name})
      set(cost ${cost_${name}})
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${S_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${S_LABEL}]==] TIMEOUT ${timeout}"
      " SKIP_RETURN_CODE ${S_SKIP_CODE} RUN_SERIAL ${S_RUN_SERIAL} COST ${cost}"
      " ENVIRONMENT [==[${S_ENVIRONMENT}]==] ENVIRONMENT_MODIFICATION [==[${S_MODIFICATION}]==])\n")
  endforeach()
  file(WRITE "${S_LIST}" "${script}")
endfunction()
