// KeeperPublic (Identity.params) as a member reads it; then receive the pinned response under it.
#include <cstdint>

#include "groupcred/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace groupcred;
  const std::span<const std::uint8_t> input(data, size);
  const auto& p = fuzz::pinned();
  auto d = ServerPublicParams::deserialize(input);
  if (!d.ok()) return 0;
  fuzz::check_round_trip(*d, input);
  if (d->receive(p.aci, fuzz::kDay, p.response).has_value() && !(*d == p.server.public_params())) std::abort();
  return 0;
}
