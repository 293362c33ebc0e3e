# identify and the swarm (connections by peer id, address book, keep-alive)
# over the transport. Included from libp2p/CMakeLists.txt.
zarnu_library(libp2p_swarm
  SOURCES
    src/identify/identify.cpp
    src/swarm/address_book.cpp
    src/swarm/swarm.cpp
  DEPS libp2p_transport libp2p_messages libp2p_proto)
if(TARGET libp2p_swarm)
  target_compile_options(libp2p_swarm PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endif()

zarnu_unit_test(libp2p_swarm_tests
  SOURCES
    tests/swarm/address_book_test.cpp
    tests/swarm/identify_test.cpp
    tests/swarm/swarm_test.cpp
  DEPS libp2p_swarm)
if(TARGET libp2p_swarm_tests)
  target_compile_options(libp2p_swarm_tests PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endif()
