# Shared settings for the project's own targets.
add_library(zarnu_warnings INTERFACE)
target_compile_options(zarnu_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2
  # g++ 12 reports its own coroutine frames' allocation and release as a
  # mismatched new and delete: a false alarm in every coroutine user.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# The repository root as include root: headers are included as
# "common/src/console.h".
target_include_directories(zarnu_warnings INTERFACE ${PROJECT_SOURCE_DIR})

# Boost.Asio and Boost.Beast in their separate-compilation mode: what of
# theirs is not a template is compiled once, in zarnu_boost, instead of in
# every file that includes them. Every target of ours links zarnu_warnings
# and so takes the macros and that library together; a file built without
# them would define what zarnu_boost defines.
add_library(zarnu_boost STATIC ${PROJECT_SOURCE_DIR}/common/src/boost_compiled.cpp)
target_compile_definitions(zarnu_boost PUBLIC
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(zarnu_boost PUBLIC Boost::headers Threads::Threads)
target_link_libraries(zarnu_warnings INTERFACE zarnu_boost)

# Several people build one checkout while others write: with this option a
# target whose sources are not all there yet is skipped with a warning
# instead of failing the whole configuration. Off everywhere else (CI
# included), where a missing source is an error.
option(ZARNU_SKIP_INCOMPLETE_TARGETS "Skip targets whose sources are missing (local builds only)" OFF)
function(zarnu_sources_present out)
  set(${out} TRUE PARENT_SCOPE)
  if(NOT ZARNU_SKIP_INCOMPLETE_TARGETS)
    return()
  endif()
  foreach(source ${ARGN})
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    if(NOT EXISTS ${source})
      message(WARNING "skipping a target: ${source} does not exist yet")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# zarnu_library(name SOURCES ... DEPS ...): a static library of ours.
function(zarnu_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC zarnu_warnings ${ARG_DEPS})
endfunction()

# zarnu_unit_test(name SOURCES ... DEPS ...): a GoogleTest executable whose
# cases CTest runs one by one.
set(ZARNU_TEST_TIMEOUT 300)

function(zarnu_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  zarnu_sources_present(present ${ARG_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zarnu_warnings ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The limit only ends a test that hangs: a sanitized test that moves
  # 64 MiB takes 10 s alone and over 100 s on a machine loaded with others.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ZARNU_TEST_TIMEOUT})
endfunction()

# Fuzzing. With ZARNU_FUZZ (a clang build) every fuzz target is a libFuzzer
# executable, and CTest runs each for ZARNU_FUZZ_SECONDS under the label
# "fuzz", starting from its seed files. Without it (the normal gcc builds)
# the same target links a small driver that replays the seeds, so every
# build at least checks the seeds still decode without harm.
option(ZARNU_FUZZ "Build fuzz targets with libFuzzer (clang only)" OFF)
set(ZARNU_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs in CTest")
if(ZARNU_FUZZ)
  # The function check of UBSan and coverage sections do not mix with
  # coroutines in clang 14 ("cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_custom_target(fuzz_targets)
if(NOT ZARNU_FUZZ)
  # The driver, compiled once for every target that links it.
  add_library(zarnu_fuzz_replay OBJECT ${PROJECT_SOURCE_DIR}/common/fuzz/replay_main.cpp)
  target_link_libraries(zarnu_fuzz_replay PRIVATE zarnu_warnings)
endif()

# zarnu_fuzz_target(name SOURCES ... DEPS ... [SEEDS dir]): `SOURCES` define
# LLVMFuzzerTestOneInput; `SEEDS` is a folder of seed inputs.
function(zarnu_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  zarnu_sources_present(present ${ARG_SOURCES})
  if(NOT present)
    return()
  endif()
  if(ZARNU_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:zarnu_fuzz_replay>)
  endif()
  target_link_libraries(${name} PRIVATE zarnu_warnings ${ARG_DEPS})
  add_dependencies(fuzz_targets ${name})
  set(seeds "")
  if(ARG_SEEDS)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS})
  endif()
  if(ZARNU_FUZZ)
    # New inputs go to a corpus in the build tree, never into the sources.
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME fuzz.${name}
      COMMAND ${name} -max_total_time=${ZARNU_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 ${corpus} ${seeds})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  else()
    add_test(NAME replay.${name} COMMAND ${name} ${seeds})
  endif()
endfunction()
