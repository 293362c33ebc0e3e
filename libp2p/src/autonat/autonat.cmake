# AutoNAT v1: the client (NAT status from dial-back probes) and the server
# (dial-backs for others), over the swarm. Included from
# libp2p/CMakeLists.txt.
zarnu_library(libp2p_autonat
  SOURCES
    src/autonat/client.cpp
    src/autonat/messages.cpp
    src/autonat/server.cpp
  DEPS libp2p_relay)

# The client against scripted servers, the server table against scripted
# clients, both over loopback.
zarnu_unit_test(libp2p_autonat_tests
  SOURCES tests/autonat/autonat_test.cpp
  DEPS libp2p_autonat zarnu_test_support)

# Against js-libp2p's AutoNAT server: libp2p/interop/autonat_peer.mjs,
# installed by `npm ci` there.
zarnu_unit_test(libp2p_autonat_interop_tests
  SOURCES tests/autonat/autonat_interop_test.cpp
  DEPS libp2p_autonat nlohmann_json::nlohmann_json libp2p_node_peer)

zarnu_fuzz_target(libp2p_autonat_fuzz SOURCES fuzz/autonat_fuzz.cpp DEPS libp2p_autonat SEEDS fuzz/seeds/autonat)
