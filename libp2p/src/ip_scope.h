// Which IP addresses the whole Internet can reach: not loopback, private,
// shared (carrier-grade NAT), link-local, unique-local, documentation,
// benchmarking, multicast or reserved space. A peer seen only at such an
// address is no witness of how the Internet sees us, and a dial-back to
// one would probe a neighbour rather than our reachability.
// Pure functions, callable from any thread.
#pragma once

#include "libp2p/src/multiaddr.h"

namespace libp2p {

// True for an /ip4 or /ip6 component with a global unicast address; an
// IPv4-mapped IPv6 address counts as its IPv4 address. False for every
// other component.
bool is_global_ip(const Component& ip);

// True when the address begins with a global IP address.
bool is_global_address(const Multiaddr& address);

}  // namespace libp2p
