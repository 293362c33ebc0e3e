# The protocol assembly, the client and its commands (included from protocol/).

# The road of a change: push and pull.
include(src/client/commands/files/sync/sync.cmake)

# The outputs of the file commands and their items.
zarnu_library(zarnu_files_outputs
  SOURCES src/client/commands/files/outputs.cpp
  DEPS zarnu_protocol_store)

# ShareInfo and the outputs of the share commands.
zarnu_library(zarnu_share_outputs
  SOURCES src/client/commands/share/outputs.cpp
  DEPS zarnu_common)

# Protocol, ProtocolBuilder, Client and the client's commands.
zarnu_library(zarnu_protocol
  SOURCES
    src/lib.cpp
    src/client/client.cpp
    src/client/commands/files/add.cpp
    src/client/commands/files/cp.cpp
    src/client/commands/files/diff.cpp
    src/client/commands/files/get.cpp
    src/client/commands/files/ls.cpp
    src/client/commands/files/mkdir.cpp
    src/client/commands/files/mv.cpp
    src/client/commands/files/rm.cpp
    src/client/commands/files/stat.cpp
    src/client/commands/files/version_ls.cpp
    src/client/commands/share/ls.cpp
    src/client/share_create/share_create.cpp
    src/share_create/share_create.cpp
  DEPS zarnu_share_outputs zarnu_files_outputs zarnu_files_tree zarnu_files zarnu_keeper zarnu_client_sender_keys)

# Loaded shares: the keeper identity lookup, share loading, the credential
# step and the keeper exchanges of the commands.
target_sources(zarnu_protocol PRIVATE src/client/share_loading.cpp src/client/credential/credential.cpp)
target_link_libraries(zarnu_protocol PUBLIC zarnu_client_connection)

# files_push and files_pull, over the client's keeper exchanges.
target_sources(zarnu_protocol PRIVATE src/client/commands/files/push.cpp src/client/commands/files/pull.cpp
  src/client/commands/files/sync/share_roots.cpp)
target_link_libraries(zarnu_protocol PUBLIC zarnu_sync)

# Against the keeper's handler behind our swarm, with Kubo-compatible nodes
# in one local network, in a network namespace.
zarnu_unit_test(client_core_tests
  SOURCES tests/client/share_loading_test.cpp
  DEPS zarnu_protocol zarnu_behaviour_test_nodes kubo_test_harness zarnu_test_support)

zarnu_unit_test(files_commands_tests
  SOURCES tests/client/commands/files_commands_test.cpp
  DEPS zarnu_protocol)

zarnu_unit_test(share_commands_tests
  SOURCES tests/client/commands/share_commands_test.cpp
  DEPS zarnu_protocol)
