// Sealing and opening of pass contents (Client::encrypt_pass_content and
// Client::decrypt_pass_content): plain functions on the caller's task.
#include "common/src/random.h"
#include "protocol/src/client/client.h"

namespace zarnu_protocol::client {

std::vector<std::uint8_t> Client::encrypt_pass_content(const types::InviteMasterKey& key,
                                                       const messages::PassContent& content) {
  const auto randomness = zarnu_common::random_array<32>();
  return key.derive_params().encrypt_blob(randomness, messages::encode(content));
}

Result<messages::PassContent> Client::decrypt_pass_content(const groupcred::GroupSecretParams& share,
                                                           std::span<const std::uint8_t> sealed_key,
                                                           std::span<const std::uint8_t> sealed_content) {
  // Which of the two did not open is not told: both are one verification
  // failure.
  const auto opened_key = share.decrypt_blob(sealed_key);
  if (!opened_key) return zarnu_common::Err(error::Error::verification());
  auto invite_key = types::InviteMasterKey::deserialize(*opened_key);
  if (!invite_key.ok()) return zarnu_common::Err(invite_key.error());
  const auto opened = invite_key->derive_params().decrypt_blob(sealed_content);
  if (!opened) return zarnu_common::Err(error::Error::verification());
  auto content = messages::decode_pass_content(*opened);
  if (!content.ok()) return zarnu_common::Err(content.error());
  return std::move(*content);
}

}  // namespace zarnu_protocol::client
