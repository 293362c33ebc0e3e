# The road of a change (included from commands.cmake).

# Which shares a path takes, change paths and where a change lands: pure.
zarnu_library(zarnu_sync_paths
  SOURCES src/client/commands/files/sync/change_paths.cpp
  DEPS zarnu_common)

zarnu_unit_test(sync_paths_tests
  SOURCES tests/client/commands/sync/change_paths_test.cpp
  DEPS zarnu_sync_paths)

zarnu_fuzz_target(change_target_fuzz SOURCES fuzz/change_target_fuzz.cpp DEPS zarnu_sync_paths zarnu_protocol_store
  SEEDS fuzz/seeds/change_target)

# Collecting, sealing, applying and the push and pull of one share over a
# function that reaches the share's keeper.
zarnu_library(zarnu_sync
  SOURCES
    src/client/commands/files/sync/announcement.cpp
    src/client/commands/files/sync/apply.cpp
    src/client/commands/files/sync/collect.cpp
    src/client/commands/files/sync/pull_share.cpp
    src/client/commands/files/sync/push_share.cpp
    src/client/commands/files/sync/turns.cpp
  DEPS zarnu_sync_paths zarnu_client_sender_keys zarnu_files_tree zarnu_protocol_messages)

add_library(zarnu_sync_fixture STATIC tests/client/commands/sync/sync_fixture.cpp)
target_link_libraries(zarnu_sync_fixture PUBLIC zarnu_warnings zarnu_sync zarnu_keeper_handler_fixture
  zarnu_test_member)

zarnu_unit_test(sync_tests
  SOURCES
    tests/client/commands/sync/push_test.cpp
    tests/client/commands/sync/pull_test.cpp
  DEPS zarnu_sync_fixture)
