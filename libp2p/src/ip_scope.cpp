#include "libp2p/src/ip_scope.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace libp2p {

namespace {

struct Prefix {
  std::array<std::uint8_t, 16> bytes;
  unsigned bits;
};

bool within(std::span<const std::uint8_t> address, const Prefix& prefix) {
  for (unsigned bit = 0; bit < prefix.bits; ++bit) {
    const unsigned byte = bit / 8, shift = 7 - bit % 8;
    if (((address[byte] >> shift) & 1) != ((prefix.bytes[byte] >> shift) & 1)) return false;
  }
  return true;
}

// The IANA special-purpose ranges that are not globally reachable, and the
// multicast and reserved blocks.
constexpr Prefix kLocal4[] = {
    {{0}, 8},              // "this network"
    {{10}, 8},             // private
    {{100, 64}, 10},       // shared address space (carrier-grade NAT)
    {{127}, 8},            // loopback
    {{169, 254}, 16},      // link-local
    {{172, 16}, 12},       // private
    {{192, 0, 0}, 24},     // protocol assignments
    {{192, 0, 2}, 24},     // documentation
    {{192, 88, 99}, 24},   // 6to4 relay anycast, withdrawn
    {{192, 168}, 16},      // private
    {{198, 18}, 15},       // benchmarking
    {{198, 51, 100}, 24},  // documentation
    {{203, 0, 113}, 24},   // documentation
    {{224}, 4},            // multicast
    {{240}, 4},            // reserved, and the limited broadcast address
};

constexpr Prefix kLocal6[] = {
    {{0}, 128},                                               // unspecified
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // loopback
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48},                        // local-use IPv4/IPv6 translation
    {{0x01}, 64},                                             // discard-only
    {{0x20, 0x01, 0x00, 0x00}, 23},                           // IETF protocol assignments
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                           // documentation
    {{0x3f, 0xff}, 20},                                       // documentation
    {{0xfc}, 7},                                              // unique-local
    {{0xfe, 0x80}, 10},                                       // link-local
    {{0xfe, 0xc0}, 10},                                       // site-local, deprecated
    {{0xff}, 8},                                              // multicast
};

bool global4(std::span<const std::uint8_t> address) {
  return std::none_of(std::begin(kLocal4), std::end(kLocal4), [&](const Prefix& p) { return within(address, p); });
}

bool global6(std::span<const std::uint8_t> address) {
  static constexpr Prefix kMapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
  if (within(address, kMapped)) return global4(address.subspan(12));
  return std::none_of(std::begin(kLocal6), std::end(kLocal6), [&](const Prefix& p) { return within(address, p); });
}

}  // namespace

bool is_global_ip(const Component& ip) {
  const auto& value = ip.value();
  if (ip.protocol() == Protocol::Ip4 && value.size() == 4) return global4(value);
  if (ip.protocol() == Protocol::Ip6 && value.size() == 16) return global6(value);
  return false;
}

bool is_global_address(const Multiaddr& address) {
  return !address.empty() && is_global_ip(address.components().front());
}

}  // namespace libp2p
