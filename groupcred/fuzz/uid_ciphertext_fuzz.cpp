// A uid ciphertext as the keeper reads it (PassAccept, share_create); then decrypt it.
#include <cstdint>

#include "groupcred/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace groupcred;
  const std::span<const std::uint8_t> input(data, size);
  const auto& p = fuzz::pinned();
  auto d = UidCiphertext::deserialize(input);
  if (!d.ok()) return 0;
  fuzz::check_round_trip(*d, input);
  const auto aci = p.group.decrypt_aci(*d);
  if (aci && !p.group.verify_aci(*d, *aci)) std::abort();
  return 0;
}
