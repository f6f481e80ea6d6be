# How the tests are built. Their own code is test equipment: it keeps the
# build's sanitizers and warnings, but is compiled for debugging rather than
# speed (its optimisation cost most of a build and found nothing in the code
# under test), and the headers the tests share are parsed once a build, in a
# precompiled header, instead of once a test.

# The build target holding every test program and what the tests run, so a
# build that only runs tests needs not build the rest.
add_custom_target(test_programs)

# gcc's -Og keeps the flow analysis its warnings need; clang's warnings need none.
set(LINEIO_TEST_OPTIMIZATION $<$<COMPILE_LANGUAGE:CXX>:$<IF:$<CXX_COMPILER_ID:GNU>,-Og,-O0>>)

# The target that owns the precompiled header; every other test reuses it.
function(lineio_test_header_owner target)
  target_compile_options(${target} PRIVATE ${LINEIO_TEST_OPTIMIZATION})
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
