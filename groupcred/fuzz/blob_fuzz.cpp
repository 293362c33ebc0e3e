// A sealed invite key or pass content as a member opens it; then read an invite key from it.
#include <cstdint>

#include "groupcred/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace groupcred;
  const std::span<const std::uint8_t> input(data, size);
  const auto& p = fuzz::pinned();
  const auto opened = p.group.decrypt_blob(input);
  if (!opened) return 0;
  if (opened->size() + GroupSecretParams::kBlobOverhead != input.size()) std::abort();
  if (auto key = GroupMasterKey::deserialize(*opened); key.ok()) (void)GroupSecretParams::derive(*key).group_id();
  return 0;
}
