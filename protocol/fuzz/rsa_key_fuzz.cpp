// RSA keys in their compact byte form: the public key of a pass arrives in
// a newcomer's pass content, and pass_accept seals the verdict under it.
// A key that reads must write to bytes that read back to the same key, and
// sealing under it must end in bytes or an error.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/src/client/rsa/rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rsa = zarnu_protocol::client::rsa;
  namespace compact = zarnu_common::compact;
  const std::span<const std::uint8_t> input(data, size);

  auto secret = compact::from_bytes<rsa::PrivateKey>(input);
  if (secret.ok()) {
    const auto once = compact::to_bytes(*secret);
    auto again = compact::from_bytes<rsa::PrivateKey>(once);
    if (!again.ok() || !(*again == *secret)) std::abort();
    if (secret->primes.size() != 2) std::abort();
  }

  auto key = compact::from_bytes<rsa::PublicKey>(input);
  if (!key.ok()) return 0;
  const auto once = compact::to_bytes(*key);
  auto again = compact::from_bytes<rsa::PublicKey>(once);
  if (!again.ok() || !(*again == *key)) std::abort();
  const std::uint8_t verdict[] = {0x0A, 0x20, 1, 2, 3};
  auto sealed = rsa::encrypt(*key, verdict);
  if (sealed.ok() && sealed->empty()) std::abort();
  return 0;
}
