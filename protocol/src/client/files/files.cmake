# Sealed file content and the files API (included from protocol/).

# Chunk sealing: pure, no store and no node.
zarnu_library(zarnu_files_sealing
  SOURCES src/client/files/sealing.cpp
  DEPS zarnu_common zarnu_chacha20_poly1305)

zarnu_unit_test(files_sealing_tests
  SOURCES tests/client/files/sealing_test.cpp
  DEPS zarnu_files_sealing)

# The chunk steps over the IPFS node's API.
zarnu_library(zarnu_files_content
  SOURCES src/client/files/content.cpp
  DEPS zarnu_files_sealing zarnu_ipfs)

# Tests with a Kubo-compatible node of their own.
add_library(zarnu_files_node_fixture STATIC tests/client/files/node_fixture.cpp tests/client/files/holding_node.cpp)
target_link_libraries(zarnu_files_node_fixture PUBLIC zarnu_warnings zarnu_ipfs kubo_test_harness GTest::gtest)

zarnu_unit_test(files_content_tests
  SOURCES tests/client/files/content_test.cpp
  DEPS zarnu_files_content zarnu_files_node_fixture)

# Files: open files, sealed writes and reads, add and get.
zarnu_library(zarnu_files
  SOURCES
    src/client/files/files.cpp
    src/client/files/fs_entry.cpp
    src/client/files/transfer.cpp
  DEPS zarnu_files_content zarnu_protocol_store)

zarnu_unit_test(files_tests
  SOURCES
    tests/client/files/files_test.cpp
    tests/client/files/transfer_test.cpp
    tests/client/files/silent_node_test.cpp
  DEPS zarnu_files zarnu_files_node_fixture)
