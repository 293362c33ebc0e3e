// Shared by the decoder fuzz targets: the pinned keeper, group and
// member (so the seeds, made from the pinned vectors, decode and verify),
// and the round-trip check every decoder must pass.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "groupcred/src/groupcred.h"

namespace groupcred::fuzz {

inline constexpr std::uint32_t kDay = 19723;

template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t from) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(from + i);
  return a;
}

struct Pinned {
  ServerSecretParams server = ServerSecretParams::generate(counting<32>(0x20));
  GroupSecretParams group = GroupSecretParams::derive(GroupMasterKey(counting<32>(0x00)));
  Aci aci = counting<16>(0x00);
  AuthCredentialResponse response = server.issue(counting<32>(0x60), aci, kDay);
  AuthCredentialPresentation presentation =
      server.public_params().present(counting<32>(0x80), group, *server.public_params().receive(aci, kDay, response));
};

inline const Pinned& pinned() {
  static const Pinned p;
  return p;
}

// A decoded object re-serialises to exactly the bytes it was read from.
template <typename T>
void check_round_trip(const T& value, std::span<const std::uint8_t> input) {
  const auto out = value.serialize();
  if (out.size() > input.size() || !std::equal(out.begin(), out.end(), input.begin())) std::abort();
}

}  // namespace groupcred::fuzz
