/*
 * Seals a member's distribution into an encrypted blob under the group's key and reverses it,
 * encoding before encryption and decoding after decryption.
 */
#include "protocol/src/client/commands/files/sync/announcement.h"

#include "common/src/random.h"

namespace zarnu_protocol::client::commands::files::sync {

messages::Bytes seal_announcement(const groupcred::GroupSecretParams& group, const messages::Distribution& distr) {
  return group.encrypt_blob(zarnu_common::random_array<32>(), messages::encode(distr));
}

Result<messages::Distribution> open_announcement(const groupcred::GroupSecretParams& group,
                                                 messages::BytesView content) {
  auto opened = group.decrypt_blob(content);
  if (!opened) return zarnu_common::Err(error::Error::verification());
  // Decoding sees only bytes that opened under the group's key, which keeps a wrong key and a
  // malformed message apart as two errors.
  auto distr = messages::decode_distribution(*opened);
  if (!distr) return zarnu_common::Err(error::Error(distr.error()));
  return std::move(*distr);
}

}  // namespace zarnu_protocol::client::commands::files::sync
