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
