# The watch of the network interfaces (NETLINK_ROUTE on Asio). Included from
# libp2p/CMakeLists.txt.
zarnu_library(libp2p_netwatch
  SOURCES src/netwatch/netwatch.cpp
  DEPS libp2p Boost::headers)

# Inside network namespaces of their own (tests/support/netns.h).
zarnu_unit_test(libp2p_netwatch_tests
  SOURCES tests/netwatch/netwatch_test.cpp
  DEPS libp2p_swarm zarnu_test_support)
