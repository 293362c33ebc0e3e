// Permissions.presentation as the keeper reads it; then verify it.
#include <cstdint>

#include "groupcred/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace groupcred;
  const std::span<const std::uint8_t> input(data, size);
  const auto& p = fuzz::pinned();
  auto d = AuthCredentialPresentation::deserialize(input);
  if (!d.ok()) return 0;
  fuzz::check_round_trip(*d, input);
  const auto sid = p.server.verify(p.group.public_params(), *d, fuzz::kDay);
  // Refusal is a fine outcome for fuzzed bytes, but a presentation that verifies under the pinned
  // group must yield that group's id, so any other id aborts.
  if (sid && *sid != p.group.group_id()) std::abort();
  return 0;
}
