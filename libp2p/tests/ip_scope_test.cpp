/*
 * Parses textual multiaddresses and checks which of them is_global_address counts as globally
 * reachable. Each table row pairs an address with the expected verdict, and one loop feeds the
 * rows first to the parser and then to the classifier.
 */
#include "libp2p/src/ip_scope.h"

#include <gtest/gtest.h>

namespace libp2p {
namespace {

TEST(IpScope, GlobalOnlyOutsideTheSpecialRanges) {
  const struct {
    const char* address;
    bool global;
  } cases[] = {
      {"/ip4/1.1.1.1/tcp/1", true},
      {"/ip4/8.8.8.8", true},
      {"/ip4/100.63.255.255", true},
      {"/ip4/100.128.0.0", true},
      {"/ip4/172.15.255.255", true},
      {"/ip4/172.32.0.0", true},
      {"/ip4/198.20.0.1", true},
      {"/ip4/223.255.255.255", true},
      {"/ip4/0.0.0.0", false},
      {"/ip4/10.1.2.3", false},
      {"/ip4/100.64.0.1", false},
      {"/ip4/127.0.0.1", false},
      {"/ip4/127.255.255.254", false},
      {"/ip4/169.254.1.1", false},
      {"/ip4/172.16.0.1", false},
      {"/ip4/172.31.255.255", false},
      {"/ip4/192.0.0.8", false},
      {"/ip4/192.0.2.1", false},
      {"/ip4/192.168.1.1", false},
      {"/ip4/198.18.0.1", false},
      {"/ip4/198.19.255.255", false},
      {"/ip4/198.51.100.7", false},
      {"/ip4/203.0.113.9", false},
      {"/ip4/224.0.0.251", false},
      {"/ip4/255.255.255.255", false},
      {"/ip6/2606:4700::1111", true},
      {"/ip6/2a00:1450:4001::1", true},
      {"/ip6/2001:4860::8888", true},
      {"/ip6/::ffff:8.8.8.8", true},
      {"/ip6/::", false},
      {"/ip6/::1", false},
      {"/ip6/::ffff:192.168.0.1", false},
      {"/ip6/64:ff9b:1::1", false},
      {"/ip6/100::1", false},
      {"/ip6/2001::1", false},
      {"/ip6/2001:db8::1", false},
      {"/ip6/3fff::1", false},
      {"/ip6/fd00::1", false},
      {"/ip6/fe80::1", false},
      {"/ip6/fec0::1", false},
      {"/ip6/ff02::fb", false},
      {"/dns4/example.com/tcp/1", false},
      {"/p2p-circuit", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto address = Multiaddr::parse(c.address);
    // The next line dereferences the result, so a row that fails to parse ends the test here.
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_global_address(*address), c.global) << c.address;
  }
}

}  // namespace
}  // namespace libp2p
