# identify and the swarm (connections by peer id, address book, keep-alive)
# over the transport. Included from libp2p/CMakeLists.txt.
zarnu_library(libp2p_swarm
  SOURCES
    src/identify/identify.cpp
    src/swarm/address_book.cpp
    src/swarm/swarm.cpp
  DEPS libp2p_transport libp2p_messages libp2p_proto libp2p_netwatch)

zarnu_unit_test(libp2p_swarm_tests
  SOURCES
    tests/swarm/address_book_test.cpp
    tests/swarm/event_queue_test.cpp
    tests/swarm/identify_test.cpp
    tests/swarm/swarm_test.cpp
  DEPS libp2p_swarm)

# Against js-libp2p: libp2p/interop/swarm_peer.mjs, installed by `npm ci` there.
zarnu_unit_test(libp2p_swarm_interop_tests
  SOURCES tests/swarm/swarm_interop_test.cpp
  DEPS libp2p_swarm nlohmann_json::nlohmann_json zarnu_test_support libp2p_node_peer)

zarnu_fuzz_target(libp2p_identify_fuzz SOURCES fuzz/identify_fuzz.cpp DEPS libp2p_swarm SEEDS fuzz/seeds/identify)

# Circuit relay v2: the relay's hop server and the client (reservations,
# relayed dials, the stop protocol), over the swarm.
zarnu_library(libp2p_relay
  SOURCES
    src/record/envelope.cpp
    src/relay/client.cpp
    src/relay/hop_server.cpp
    src/relay/messages.cpp
  DEPS libp2p_swarm)

zarnu_unit_test(libp2p_relay_tests
  SOURCES tests/relay/relay_test.cpp
  DEPS libp2p_relay)

# Against js-libp2p: libp2p/interop/relay_peer.mjs, installed by `npm ci` there.
zarnu_unit_test(libp2p_relay_interop_tests
  SOURCES tests/relay/relay_interop_test.cpp
  DEPS libp2p_relay nlohmann_json::nlohmann_json zarnu_test_support libp2p_node_peer)

zarnu_fuzz_target(libp2p_relay_hop_fuzz SOURCES fuzz/relay_hop_fuzz.cpp DEPS libp2p_relay SEEDS fuzz/seeds/relay_hop)
zarnu_fuzz_target(libp2p_relay_stop_fuzz SOURCES fuzz/relay_stop_fuzz.cpp DEPS libp2p_relay SEEDS fuzz/seeds/relay_stop)
