/*
 * Makes master keys from fresh random bytes and reads the two credential objects with the
 * group-credential library, passing on the library's failure text as a `SerialError`.
 */
#include "protocol/src/types/keys.h"

#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::types {

template <typename Tag>
MasterKey<Tag> MasterKey<Tag>::generate() {
  return MasterKey(helper::randomness_bytes());
}

// `generate` is defined here and not in the header, so a new tag needs its own line here to link.
template class MasterKey<ShareTag>;
template class MasterKey<InviteTag>;

zarnu_common::Result<KeeperPublic, SerialError> KeeperPublic::deserialize(BytesView bytes) {
  auto params = groupcred::ServerPublicParams::deserialize(bytes);
  if (!params) return zarnu_common::Err(SerialError{params.error().message});
  return KeeperPublic(*params);
}

zarnu_common::Result<UidCiphertext, SerialError> UidCiphertext::deserialize(BytesView bytes) {
  auto ciphertext = groupcred::UidCiphertext::deserialize(bytes);
  if (!ciphertext) return zarnu_common::Err(SerialError{ciphertext.error().message});
  return UidCiphertext(*ciphertext);
}

}  // namespace zarnu_protocol::types
