# The client's connection to a keeper (included from protocol/): its node,
# its opening, its event loop and its requests.
zarnu_library(zarnu_client_connection
  SOURCES
    src/client/connection/connection.cpp
    src/client/connection/event_loop.cpp
    src/client/connection/lines.cpp
    src/client/connection/reply.cpp
  DEPS zarnu_protocol_behaviour zarnu_protocol_messages zarnu_protocol_store zarnu_common)

# The loop's bookkeeping and lines, without a network.
zarnu_unit_test(client_connection_exchanges_tests
  SOURCES tests/client/connection/exchanges_test.cpp
  DEPS zarnu_client_connection zarnu_protocol_store zarnu_test_support)

# Against our own swarm as the keeper and the relay program, in network
# namespaces.
zarnu_unit_test(client_connection_tests
  SOURCES tests/client/connection/connection_test.cpp
  DEPS zarnu_client_connection zarnu_behaviour_test_nodes)

# Against js-libp2p (libp2p/interop/swarm_peer.mjs) in a namespace.
zarnu_unit_test(client_connection_interop_tests
  SOURCES tests/client/connection/connection_interop_test.cpp
  DEPS zarnu_client_connection zarnu_test_support libp2p_node_peer nlohmann_json::nlohmann_json)
