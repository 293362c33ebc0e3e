// Permissions.share as the keeper reads it; then verify the pinned presentation under it.
#include <cstdint>

#include "groupcred/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace groupcred;
  const std::span<const std::uint8_t> input(data, size);
  const auto& p = fuzz::pinned();
  auto d = GroupPublicParams::deserialize(input);
  if (!d.ok()) return 0;
  fuzz::check_round_trip(*d, input);
  const auto sid = p.server.verify(*d, p.presentation, fuzz::kDay);
  if (sid && *sid != p.group.group_id()) std::abort();
  return 0;
}
