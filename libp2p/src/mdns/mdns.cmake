# mDNS peer discovery: the DNS message codec, peer records and the service
# over the swarm. Included from libp2p/CMakeLists.txt.
zarnu_library(libp2p_mdns
  SOURCES
    src/mdns/dns_message.cpp
    src/mdns/mdns.cpp
    src/mdns/peer_records.cpp
  DEPS libp2p libp2p_swarm libp2p_netwatch PkgConfig::SODIUM)

zarnu_unit_test(libp2p_mdns_tests
  SOURCES
    tests/mdns/dns_message_test.cpp
    tests/mdns/peer_records_test.cpp
  DEPS libp2p_mdns)

# Inside network namespaces of their own (tests/support/netns.h): no
# multicast of a test leaves them.
zarnu_unit_test(libp2p_mdns_service_tests
  SOURCES tests/mdns/mdns_test.cpp
  DEPS libp2p_mdns zarnu_test_support)

# Against js-libp2p: libp2p/interop/mdns_peer.mjs, installed by `npm ci` there.
zarnu_unit_test(libp2p_mdns_interop_tests
  SOURCES tests/mdns/mdns_interop_test.cpp
  DEPS libp2p_mdns zarnu_test_support nlohmann_json::nlohmann_json libp2p_node_peer)

zarnu_fuzz_target(libp2p_mdns_packet_fuzz SOURCES fuzz/mdns_packet_fuzz.cpp DEPS libp2p_mdns SEEDS fuzz/seeds/mdns_packet)
