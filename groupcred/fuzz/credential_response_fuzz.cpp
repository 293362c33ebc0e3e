// The credential response a member reads from the keeper; then receive it.
#include <cstdint>

#include "groupcred/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace groupcred;
  const std::span<const std::uint8_t> input(data, size);
  const auto& p = fuzz::pinned();
  auto d = AuthCredentialResponse::deserialize(input);
  if (!d.ok()) return 0;
  fuzz::check_round_trip(*d, input);
  (void)p.server.public_params().receive(p.aci, fuzz::kDay, *d);
  return 0;
}
