# Hole punching (DCUtR) over the swarm. Included from libp2p/CMakeLists.txt.
zarnu_library(libp2p_dcutr
  SOURCES
    src/dcutr/dcutr.cpp
    src/dcutr/messages.cpp
  DEPS libp2p_swarm)

# Our nodes on loopback through our relay, and scripted peers.
zarnu_unit_test(libp2p_dcutr_tests
  SOURCES tests/dcutr/dcutr_test.cpp
  DEPS libp2p_dcutr libp2p_relay zarnu_test_support)

zarnu_fuzz_target(libp2p_dcutr_fuzz SOURCES fuzz/dcutr_fuzz.cpp DEPS libp2p_dcutr SEEDS fuzz/seeds/dcutr)
