# The keeper role (included from protocol/): its store, its request handler
# with the credential checks, and the publication of its identity record.

# The keeper's SQLite tables.
zarnu_library(zarnu_keeper_store
  SOURCES
    src/keeper/data/data.cpp
    src/keeper/data/event.cpp
    src/keeper/data/invite.cpp
    src/keeper/data/member.cpp
    src/keeper/data/pass.cpp
  DEPS zarnu_protocol_store)

zarnu_unit_test(keeper_store_tests
  SOURCES tests/keeper/data/store_test.cpp
  DEPS zarnu_keeper_store)

# The request handler: one file per request kind, the credential checks and
# the identity publication.
zarnu_library(zarnu_keeper_handler
  SOURCES
    src/keeper/handler/handler.cpp
    src/keeper/handler/credential.cpp
    src/keeper/handler/invite.cpp
    src/keeper/handler/pass.cpp
    src/keeper/handler/pass_info.cpp
    src/keeper/handler/pass_list.cpp
    src/keeper/handler/pass_accept.cpp
    src/keeper/handler/pass_reject.cpp
    src/keeper/handler/pass_join.cpp
    src/keeper/handler/push.cpp
    src/keeper/handler/pull.cpp
    src/keeper/handler/publish_identity.cpp
    src/keeper/handler/share_create/share_create.cpp
  DEPS zarnu_keeper_store zarnu_protocol_messages zarnu_ipfs zarnu_groupcred)

add_library(zarnu_keeper_handler_fixture STATIC tests/keeper/handler/handler_fixture.cpp)
target_link_libraries(zarnu_keeper_handler_fixture PUBLIC zarnu_warnings zarnu_keeper_handler zarnu_protocol_codec
  GTest::gtest)

zarnu_unit_test(keeper_handler_tests
  SOURCES
    tests/keeper/handler/handler_test.cpp
    tests/keeper/handler/credential_test.cpp
    tests/keeper/handler/pull_test.cpp
    tests/keeper/handler/limits_test.cpp
    tests/keeper/handler/share_create_test.cpp
  DEPS zarnu_keeper_handler_fixture)

# Against the Kubo-compatible node.
zarnu_unit_test(keeper_publication_tests
  SOURCES tests/keeper/handler/publish_test.cpp
  DEPS zarnu_keeper_handler zarnu_files_node_fixture)

zarnu_fuzz_target(keeper_handler_fuzz SOURCES fuzz/keeper_handler_fuzz.cpp DEPS zarnu_keeper_handler zarnu_protocol_codec
  SEEDS fuzz/seeds/keeper_handler)

# The keeper daemon (its node, start steps and event loop), the keeper
# commands and the Keeper itself.
zarnu_library(zarnu_keeper
  SOURCES
    src/keeper/keeper.cpp
    src/keeper/daemon/daemon.cpp
    src/keeper/daemon/event_loop.cpp
    src/keeper/daemon/node.cpp
    src/keeper/daemon/start.cpp
    src/keeper/commands/keeper_start.cpp
    src/keeper/commands/keeper_stop.cpp
    src/keeper/commands/keeper_status.cpp
  DEPS zarnu_keeper_handler zarnu_protocol_behaviour)

# The start-up waits at their bounds, in a network namespace.
zarnu_unit_test(keeper_daemon_tests
  SOURCES tests/keeper/daemon/start_test.cpp
  DEPS zarnu_keeper zarnu_test_support)
