// A keeper's identity record as a client fetches it from IPFS. What
// decodes must encode to bytes that decode to the same record.
#include <cstdint>
#include <cstdlib>

#include "protocol/src/keeper/identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace identity = zarnu_protocol::keeper::identity;
  auto record = identity::decode(std::span<const std::uint8_t>(data, size));
  if (!record.ok()) {
    if (record.error().description == "message refused by the protobuf parser") std::abort();
    (void)record.error().message();
    return 0;
  }
  const auto once = identity::encode(*record);
  auto again = identity::decode(once);
  if (!again.ok() || identity::encode(*again) != once) std::abort();
  return 0;
}
