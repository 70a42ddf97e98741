# Sources are picked up by folder so that adding a module needs no edit here.
function(orvane_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(orvane_warnings target)
  target_compile_options(${target} PRIVATE ${ORVANE_WARNINGS})
endfunction()

# One test executable a library: linking is the slow part of a test build.
function(orvane_test_suite name dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT found)
    return()
  endif()
  add_executable(${name} ${found})
  orvane_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
