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
