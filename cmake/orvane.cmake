# Sources are picked up by folder so that adding a module needs no edit here.
function(orvane_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(orvane_warnings target)
  target_compile_options(${target} PRIVATE ${ORVANE_WARNINGS})
endfunction()

# The heavy outside headers that test files share. The first test target that asks compiles them
# once; later ones reuse its precompiled header. The owner must define no macro that a user lacks
# (the compiler then refuses the header), and users may add their own.
set(ORVANE_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <boost/asio.hpp> <boost/json.hpp> <spdlog/spdlog.h>
  <expected> <string> <vector> <filesystem>)
function(orvane_test_pch target)
  get_property(owner GLOBAL PROPERTY ORVANE_TEST_PCH_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ORVANE_TEST_PCH})
    set_property(GLOBAL PROPERTY ORVANE_TEST_PCH_OWNER ${target})
  endif()
endfunction()

# One test executable a library: linking is the slow part of a test build. `PCH` gives it the
# shared precompiled header (for suites that link app, whose definitions it was made with).
function(orvane_test_suite name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "PCH" "" "")
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT found)
    return()
  endif()
  add_executable(${name} ${found})
  orvane_warnings(${name})
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(arg_PCH)
    orvane_test_pch(${name})
  endif()
  target_compile_definitions(${name} PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
