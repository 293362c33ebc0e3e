# The "/zarnu/0.1.0" request-response behaviour over the libp2p swarm.
# Included from protocol/CMakeLists.txt.
zarnu_library(zarnu_protocol_p2p
  SOURCES src/p2p/request_response.cpp
  DEPS zarnu_protocol_codec libp2p_swarm)

zarnu_unit_test(protocol_request_response_tests
  SOURCES tests/p2p/request_response_test.cpp
  DEPS zarnu_protocol_p2p)

# Against js-libp2p: libp2p/interop/swarm_peer.mjs, installed by `npm ci` there.
zarnu_unit_test(protocol_request_response_interop_tests
  SOURCES tests/p2p/request_response_interop_test.cpp
  DEPS zarnu_protocol_p2p nlohmann_json::nlohmann_json zarnu_test_support libp2p_node_peer)

# The transport of every node: the relay client, then TCP with port reuse,
# DNS in front (make_relay_tcp_transport), and its error.
zarnu_library(zarnu_protocol_transport
  SOURCES src/p2p/transport.cpp
  DEPS libp2p_relay zarnu_common)

zarnu_unit_test(protocol_transport_tests
  SOURCES tests/p2p/transport_test.cpp
  DEPS zarnu_protocol_transport zarnu_test_support)

# The composite behaviour of every node: AutoNAT, the relay client, DCUtR,
# mDNS, identify and "/zarnu/0.1.0", with one event stream.
zarnu_library(zarnu_protocol_behaviour
  SOURCES src/p2p/behaviour.cpp
  DEPS zarnu_protocol_p2p zarnu_protocol_transport libp2p_autonat libp2p_dcutr libp2p_mdns)

# Our nodes (and the relay program) inside network namespaces, for the tests
# of the behaviour and of hole punching through NATs.
zarnu_library(zarnu_behaviour_test_nodes
  SOURCES tests/p2p/behaviour_node.cpp
  DEPS zarnu_protocol_behaviour zarnu_test_support GTest::gtest)
add_dependencies(zarnu_behaviour_test_nodes relay)

# In namespaces of their own: the event stream, E31002, and DCUtR between
# two of our nodes without NAT.
zarnu_unit_test(protocol_behaviour_tests
  SOURCES tests/p2p/behaviour_test.cpp
  DEPS zarnu_behaviour_test_nodes)

# Hole punching and the keeper's NAT status behind NATs of namespaces,
# through the relay program.
zarnu_unit_test(protocol_nat_tests
  SOURCES tests/p2p/nat_test.cpp
  DEPS zarnu_behaviour_test_nodes)

# Against js-libp2p in namespaces: libp2p/interop/dcutr_peer.mjs and
# autonat_peer.mjs, installed by `npm ci` there.
zarnu_unit_test(protocol_nat_interop_tests
  SOURCES tests/p2p/nat_interop_test.cpp
  DEPS zarnu_behaviour_test_nodes libp2p_node_peer)
