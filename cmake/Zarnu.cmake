# Shared settings for the project's own targets.
add_library(zarnu_warnings INTERFACE)
target_compile_options(zarnu_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2)
# Boost.Asio's coroutines and the repository root as include root: headers
# are included as "common/src/console.h".
target_compile_definitions(zarnu_warnings INTERFACE
  BOOST_ASIO_NO_DEPRECATED)
target_include_directories(zarnu_warnings INTERFACE ${PROJECT_SOURCE_DIR})

# zarnu_library(name SOURCES ... DEPS ...): a static library of ours.
function(zarnu_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC zarnu_warnings ${ARG_DEPS})
endfunction()

# zarnu_unit_test(name SOURCES ... DEPS ...): a GoogleTest executable whose
# cases CTest runs one by one.
function(zarnu_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zarnu_warnings ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
