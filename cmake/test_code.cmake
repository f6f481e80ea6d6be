# How the tests are built. Their own code is test equipment: it keeps the
# build's sanitizers and warnings, but is compiled for debugging rather than
# speed (its optimisation cost most of a build and found nothing in the code
# under test), and the headers the tests share are parsed once a build, in a
# precompiled header, instead of once a test (gcc; clang under ccache below).

# The build target holding every test program and what the tests run, so a
# build that only runs tests needs not build the rest.
add_custom_target(test_programs)

# gcc's -Og keeps the flow analysis its warnings need; clang's warnings need none.
set(LINEIO_TEST_OPTIMIZATION $<$<COMPILE_LANGUAGE:CXX>:$<IF:$<CXX_COMPILER_ID:GNU>,-Og,-O0>>)

# clang's precompiled header is named to the compiler by its absolute path,
# which the compiler cache cannot hash relative to the clone: under ccache the
# clang builds parse the headers in each test instead, so that a new clone
# finds their compiles in the cache. gcc's is named relative to the clone.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND LINEIO_CCACHE AND LINEIO_CCACHE_PROGRAM)
  set(LINEIO_TEST_HEADER OFF)
else()
  set(LINEIO_TEST_HEADER ON)
endif()

# The target that owns the precompiled header; every other test reuses it.
function(lineio_test_header_owner target)
  target_compile_options(${target} PRIVATE ${LINEIO_TEST_OPTIMIZATION})
  if(NOT LINEIO_TEST_HEADER)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional>
    <regex> <sstream> <string> <thread> <vector>)
  set_property(GLOBAL PROPERTY LINEIO_TEST_HEADER_OWNER ${target})
endfunction()

# A test program: compiled as test code with the shared header, and built by
# test_programs.
function(lineio_test_program target)
  get_property(owner GLOBAL PROPERTY LINEIO_TEST_HEADER_OWNER)
  target_compile_options(${target} PRIVATE ${LINEIO_TEST_OPTIMIZATION})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
  add_dependencies(test_programs ${target})
endfunction()

# A sanitizer build's tests are named apart ("asan/", "tsan/"), so the test
# command can run every build's tests in one pool and a failure says which
# build it came from.
if(LINEIO_SANITIZERS MATCHES "thread")
  set(LINEIO_TEST_PREFIX "tsan/")
elseif(LINEIO_SANITIZERS)
  set(LINEIO_TEST_PREFIX "asan/")
else()
  set(LINEIO_TEST_PREFIX "")
endif()

# The sanitizers' run-time options, for however the tests are run: halt on
# the first report, then whatever the caller's own options add. Each build
# sets only its own sanitizers' options, so that in one pool with the others
# none overrides another's. ThreadSanitizer would otherwise wait a second at
# every exit for threads still running; the tests end theirs, and a second
# per process was most of that suite's time.
if(LINEIO_SANITIZERS)
  set(options_file ${PROJECT_BINARY_DIR}/sanitizer_options.cmake)
  # NAME=ours:caller's, in the file the build's CTestTestfile includes.
  function(lineio_sanitizer_option name value)
    file(APPEND ${options_file} "set(ENV{${name}} \"${value}:\$ENV{${name}}\")\n")
  endfunction()
  file(WRITE ${options_file} "")
  if(LINEIO_SANITIZERS MATCHES "thread")
    lineio_sanitizer_option(TSAN_OPTIONS halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=50)
  else()
    lineio_sanitizer_option(ASAN_OPTIONS detect_leaks=1:abort_on_error=0:halt_on_error=1)
    lineio_sanitizer_option(UBSAN_OPTIONS halt_on_error=1:print_stacktrace=1)
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${options_file})
endif()
