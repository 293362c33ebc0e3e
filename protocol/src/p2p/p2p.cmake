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
