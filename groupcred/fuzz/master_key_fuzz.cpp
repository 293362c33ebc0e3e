// A group master key as pass_join (Verdict.master) or pass_create
// (Invite.key) reads it; then derive its group.
#include <cstdint>

#include "groupcred/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace groupcred;
  const std::span<const std::uint8_t> input(data, size);
  auto d = GroupMasterKey::deserialize(input);
  if (!d.ok()) return 0;
  fuzz::check_round_trip(*d, input);
  const auto gsp = GroupSecretParams::derive(*d);
  if (!(gsp.master_key() == *d) || gsp.public_params().group_id() != gsp.group_id()) std::abort();
  return 0;
}
