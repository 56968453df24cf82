# Project-wide helpers: area folders, tests, benchmarks and fuzz targets.

# Adds every direct subfolder of DIR that holds a CMakeLists.txt.
function(olvani_add_subfolders dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Same as olvani_add_subfolders, for a folder's own subfolders (call from inside it).
function(olvani_add_own_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The compiler settings of the test programs' own sources: OLVANI_TEST_CODE_FLAGS, and Qt Core's
# definitions and position-independent code in every one (most have them through the libraries
# they test), so that all of them can share one precompiled header (olvani_add_test_headers).
function(olvani_test_code_settings target)
  target_link_libraries(${target} PRIVATE Qt6::Core)
  if(OLVANI_TEST_CODE_FLAGS)
    separate_arguments(testCodeFlags UNIX_COMMAND "${OLVANI_TEST_CODE_FLAGS}")
    target_compile_options(${target} PRIVATE ${testCodeFlags})
  endif()
endfunction()

# olvani_add_test_headers(HEADERS...)
# The headers every test program's sources read first, parsed once into a precompiled header that
# all test programs made after this call reuse: GoogleTest and the standard library cost each test
# source seconds of parsing. GCC takes a precompiled header only where the macros it reads are
# defined alike (and warns, an error here, where not), so it holds no header of the project or Qt:
# Qt's headers read the QT_*_LIB macros that differ between programs, and define keywords such as
# slots that the project's own names would clash with.
function(olvani_add_test_headers)
  if(NOT OLVANI_BUILD_TESTS)
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/olvani_test_headers.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The test programs' precompiled header is made with this file.\n")
  add_library(olvani_test_headers OBJECT ${source})
  target_link_libraries(olvani_test_headers PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  olvani_test_code_settings(olvani_test_headers)
  target_precompile_headers(olvani_test_headers PRIVATE ${ARGN})
endfunction()

# The exit status of a test program whose tests all skipped (olvani::testing::runAllTests), which
# CTest reports as skipped: 77, as in other test harnesses.
set(OLVANI_TEST_SKIP_STATUS 77)

# olvani_add_test(NAME name AREA area SOURCES ... [LIBS ...] [ENVIRONMENT VAR=value...]
#                 [CONCURRENT] [RUN_SERIAL] [TIMEOUT seconds])
# One GoogleTest program; each of its suites is registered with CTest as one test named
# AREA.SUITE, under the area's label, run in the suite's environment (olvani_test_environment)
# plus the program's own ENVIRONMENT; TIMEOUT is the limit of one of its tests (300 s unless
# given). CONCURRENT programs are also built into the target concurrent_tests, which the
# ThreadSanitizer run builds and runs alone.
# A suite whose tests all called GTEST_SKIP() is reported by CTest as skipped, never as passed.
function(olvani_add_test)
  cmake_parse_arguments(T "CONCURRENT;RUN_SERIAL" "NAME;AREA;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT OLVANI_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # olvani_test_main's main() is used only where the program has none of its own.
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} olvani_test_main olvani_test_run GTest::gtest GTest::gmock
                                          Threads::Threads)
  olvani_test_code_settings(${T_NAME})
  if(TARGET olvani_test_headers)
    target_precompile_headers(${T_NAME} REUSE_FROM olvani_test_headers)
  endif()
  if(T_CONCURRENT)
    set_property(GLOBAL APPEND PROPERTY OLVANI_CONCURRENT_TESTS ${T_NAME})
  endif()
  set_property(TARGET ${T_NAME} PROPERTY OLVANI_TEST_RUN_SERIAL ${T_RUN_SERIAL})
  set_property(TARGET ${T_NAME} PROPERTY OLVANI_TEST_TIMEOUT ${T_TIMEOUT})
  olvani_register_suites(${T_NAME} ${T_NAME} ${T_AREA} "" "${T_TIMEOUT}" ${T_ENVIRONMENT})
endfunction()

# olvani_run_test_again(NAME name AREA area SUFFIX suffix ENVIRONMENT VAR=value [TIMEOUT seconds])
# Registers the suites of the program made by olvani_add_test(NAME name) once more, each named
# with the suffix, run with another value of one environment variable (such as the size of the
# private X server its main starts). RUN_SERIAL and (unless given) TIMEOUT are the program's.
function(olvani_run_test_again)
  cmake_parse_arguments(T "" "NAME;AREA;SUFFIX;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT OLVANI_BUILD_TESTS OR NOT TARGET ${T_NAME})
    return()
  endif()
  if(NOT T_TIMEOUT)
    get_property(T_TIMEOUT TARGET ${T_NAME} PROPERTY OLVANI_TEST_TIMEOUT)
  endif()
  string(MAKE_C_IDENTIFIER "${T_NAME}${T_SUFFIX}" run)
  olvani_register_suites(${T_NAME} ${run} ${T_AREA} "${T_SUFFIX}" "${T_TIMEOUT}" ${T_ENVIRONMENT})
endfunction()

# The suites of TARGET, registered when CTest starts (cmake/OlvaniTestSuites.cmake): the
# program is asked for its tests only when it is newer than the list made from it last time.
# RUN names the registration (the target, or the target with a run-again suffix); ARGN are
# VAR=value pairs added to the tests' environment. The environment's values pass through to CTest
# whole in bracket arguments, where a flat list of properties would split a value of several
# variables apart.
function(olvani_register_suites target run area suffix timeout)
  get_property(serial TARGET ${target} PROPERTY OLVANI_TEST_RUN_SERIAL)
  if(NOT timeout)
    set(timeout 300)
  endif()
  if(serial)
    set(serial ON)
  else()
    set(serial OFF)
  endif()
  olvani_test_environment(environment modification)
  list(APPEND environment ${ARGN})
  set(registrar ${PROJECT_SOURCE_DIR}/cmake/OlvaniTestSuites.cmake)
  set(costs ${PROJECT_SOURCE_DIR}/tests/suite-costs.txt)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${run}_suites.cmake)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${run}_register.cmake)
  file(GENERATE OUTPUT ${script} CONTENT "set(program [==[$<TARGET_FILE:${target}>]==])
if(NOT EXISTS \"\${program}\")
  add_test(${run}_NOT_BUILT ${run}_NOT_BUILT)
  return()  # from this file only
endif()
set(list [==[${list}]==])
if(NOT EXISTS \"\${list}\" OR NOT \"\${list}\" IS_NEWER_THAN \"\${program}\"
   OR NOT \"\${list}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\"
   OR NOT \"\${list}\" IS_NEWER_THAN [==[${registrar}]==]
   OR NOT \"\${list}\" IS_NEWER_THAN [==[${costs}]==])
  include([==[${registrar}]==])
  olvani_register_suites(EXECUTABLE \"\${program}\" LIST \"\${list}\"
    PREFIX [==[${area}.]==] SUFFIX [==[${suffix}]==] LABEL [==[${area}]==]
    TIMEOUT ${timeout} RUN_SERIAL ${serial} COSTS [==[${costs}]==] SKIP_CODE ${OLVANI_TEST_SKIP_STATUS}
    ENVIRONMENT [==[${environment}]==]
    MODIFICATION [==[${modification}]==])
endif()
include(\"\${list}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# olvani_test_environment(ENVIRONMENT_VAR MODIFICATION_VAR)
# The environment of every test, however CTest is started (in a build folder, by scripts/test or
# by CI), as values for the tests' ENVIRONMENT and ENVIRONMENT_MODIFICATION properties:
# - the sanitizers' options and suppressions, put before any options of the caller's own, so that
#   ASAN_OPTIONS=... ctest still overrides one of them;
# - Qt's offscreen platform at scale 1 with none of the caller's scaling;
# - fonts: a fontconfig set-up that sees only the fonts scripts/setup installs, with fixed
#   rendering, so text measures the same on every machine and the controls' screenshots match
#   their references (tests/fonts.conf);
# - a private runtime folder in the build folder rather than the caller's session's, and none of
#   the caller's desktop: no display, session bus or desktop name, as on CI. The session bus's
#   address names a socket that does not exist: with none at all and a display set, the D-Bus
#   library would start a bus of its own through a forked helper, and under AddressSanitizer
#   that child can hang before it runs the helper, taking the caller's first use of the bus with it.
# - AddressSanitizer keeps freed memory rather than handing it back to the system: it hands it back
#   while holding a lock of its allocator, and under load the madvise calls took up to 2.6 s, a
#   stall of every thread that allocates (the main thread's timers of a test were that late).
function(olvani_test_environment environmentVar modificationVar)
  set(tests ${PROJECT_SOURCE_DIR}/tests)
  set(${environmentVar}
    QT_QPA_PLATFORM=offscreen
    FONTCONFIG_FILE=${OLVANI_TEST_FONTCONFIG}
    XDG_RUNTIME_DIR=${OLVANI_TEST_RUNTIME_DIR}
    LANG=C.UTF-8
    PARENT_SCOPE)
  set(${modificationVar}
    ASAN_OPTIONS=string_prepend:detect_leaks=1:abort_on_error=1:allocator_release_to_os_interval_ms=-1:
    LSAN_OPTIONS=string_prepend:suppressions=${tests}/lsan.supp:print_suppressions=0:
    UBSAN_OPTIONS=string_prepend:print_stacktrace=1:halt_on_error=1:
    TSAN_OPTIONS=string_prepend:halt_on_error=1:second_deadlock_stack=1:suppressions=${tests}/tsan.supp:
    FONTCONFIG_PATH=unset:
    LC_ALL=unset:
    QT_SCALE_FACTOR=unset:
    QT_SCREEN_SCALE_FACTORS=unset:
    QT_FONT_DPI=unset:
    QT_ENABLE_HIGHDPI_SCALING=unset:
    QT_SCALE_FACTOR_ROUNDING_POLICY=unset:
    QT_QPA_PLATFORMTHEME=unset:
    DISPLAY=unset:
    WAYLAND_DISPLAY=unset:
    DBUS_SESSION_BUS_ADDRESS=set:unix:path=/nonexistent/olvani-session-bus
    XDG_CURRENT_DESKTOP=unset:
    XDG_SESSION_DESKTOP=unset:
    XDG_SESSION_TYPE=unset:
    DESKTOP_SESSION=unset:
    KDE_SESSION_VERSION=unset:
    PARENT_SCOPE)
endfunction()

# olvani_add_benchmark(NAME name SOURCES ... [LIBS ...])
# One Google Benchmark program; scripts/bench runs every program registered here.
function(olvani_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT OLVANI_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/bin)
endfunction()

# olvani_add_fuzzer(NAME name AREA area SOURCES ... [LIBS ...] [SECONDS n] [OPTIONS ...])
# A libFuzzer target, built only with OLVANI_FUZZ=ON (clang), where the whole build carries
# coverage instrumentation. The target defines olvaniFuzzSeeds() (tests/support/FuzzSeeds.h): its
# corpus starts from those valid inputs. It is registered with CTest under the labels "fuzz" and
# its area, runs for a bounded time (25 s unless given) and ends its output with its coverage.
# OPTIONS are libFuzzer's own, for this target's runs. COVERS names the source files and folders
# (from the project's root) the target exists to exercise: its output gives their coverage.
function(olvani_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;AREA;SECONDS" "SOURCES;LIBS;OPTIONS;COVERS" ${ARGN})
  if(NOT OLVANI_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 25)
  endif()
  add_executable(${F_NAME} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/FuzzSeeds.cpp)
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY OLVANI_FUZZERS ${F_NAME})
  add_test(NAME fuzz.${F_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/run-fuzzer ${F_NAME} $<TARGET_FILE:${F_NAME}> ${F_SECONDS}
                   ${CMAKE_BINARY_DIR}/fuzz-runs ${F_OPTIONS} -- ${F_COVERS})
  olvani_test_environment(environment modification)
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS "fuzz;${F_AREA}" TIMEOUT 600
                       ENVIRONMENT "${environment}" ENVIRONMENT_MODIFICATION "${modification}")
endfunction()
