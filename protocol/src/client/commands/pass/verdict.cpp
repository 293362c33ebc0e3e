/*
 * Seals and opens a verdict as mirrored steps, encode then encrypt against decrypt then decode, so
 * a change to one side needs its counterpart in the other; each stops at its first failure.
 */
#include "protocol/src/client/commands/pass/verdict.h"

#include "protocol/src/client/rsa/rsa.h"

namespace zarnu_protocol::client::commands::pass {

using zarnu_common::Err;

Result<std::vector<std::uint8_t>> encrypt_verdict(std::span<const std::uint8_t> public_key,
                                                  const messages::Verdict& verdict) {
  auto key = zarnu_common::compact::from_bytes<rsa::PublicKey>(public_key);
  if (!key.ok()) return Err(key.error());
  auto sealed = rsa::encrypt(*key, messages::encode(verdict));
  // Just the message of the RSA error is carried over, under the client error's own RSA kind.
  if (!sealed.ok()) return Err(error::Error::rsa(sealed.error().message));
  return std::move(*sealed);
}

Result<messages::Verdict> decrypt_verdict(std::span<const std::uint8_t> private_key,
                                          std::span<const std::uint8_t> sealed) {
  auto key = zarnu_common::compact::from_bytes<rsa::PrivateKey>(private_key);
  if (!key.ok()) return Err(key.error());
  auto opened = rsa::decrypt(*key, sealed);
  if (!opened.ok()) return Err(error::Error::rsa(opened.error().message));
  // Bytes that decrypt well may still not decode, so this step has its own failure.
  auto verdict = messages::decode_verdict(*opened);
  if (!verdict.ok()) return Err(verdict.error());
  return std::move(*verdict);
}

}  // namespace zarnu_protocol::client::commands::pass
