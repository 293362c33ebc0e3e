// The key types that the client and the keeper share: the group master
// keys of shares and invites, the keeper's public credential parameters as
// a member reads them, and a member's uid ciphertext. The cryptography is
// the group-credential library's; these types fix how the program makes,
// stores and reads them: master keys in the compact byte form (exactly
// their 32 bytes), the credential objects in the library's own byte forms,
// and every reading failure as the serialiser's error (E30012 at a member,
// E32207 at the keeper).
//
// Plain values, callable from any thread; master keys wipe themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/src/compact_bytes.h"
#include "common/src/result.h"
#include "groupcred/src/groupcred.h"

namespace zarnu_protocol::types {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;
using SerialError = zarnu_common::compact::Error;

// A group master key. Share keys and invite keys are the same thing made the
// same way; the tag keeps one from being passed where the other belongs.
template <typename Tag>
class MasterKey {
 public:
  static constexpr std::size_t kSize = groupcred::GroupMasterKey::kSize;

  explicit MasterKey(const std::array<std::uint8_t, kSize>& bytes) : key_(bytes) {}

  // 32 fresh bytes of the process's random source, used unchanged.
  static MasterKey generate();
  // The first 32 bytes; fewer is the serialiser's error, more are ignored.
  static zarnu_common::Result<MasterKey, SerialError> deserialize(BytesView bytes) {
    return zarnu_common::compact::from_bytes<MasterKey>(bytes);
  }
  // Exactly the 32 key bytes.
  Bytes serialize() const { return key_.serialize(); }

  void write(zarnu_common::compact::Writer& w) const { w.array(key_.bytes()); }
  static MasterKey read(zarnu_common::compact::Reader& r) { return MasterKey(r.array<kSize>()); }

  const std::array<std::uint8_t, kSize>& bytes() const { return key_.bytes(); }
  // The share's (or invite's) group secret parameters, derived from the key.
  groupcred::GroupSecretParams derive_params() const { return groupcred::GroupSecretParams::derive(key_); }
  bool operator==(const MasterKey& other) const { return key_ == other.key_; }

 private:
  groupcred::GroupMasterKey key_;
};

struct ShareTag;
struct InviteTag;
using ShareMasterKey = MasterKey<ShareTag>;
using InviteMasterKey = MasterKey<InviteTag>;

extern template class MasterKey<ShareTag>;
extern template class MasterKey<InviteTag>;

// The keeper's public credential parameters as its identity record
// publishes them (`params`).
class KeeperPublic {
 public:
  explicit KeeperPublic(groupcred::ServerPublicParams params) : params_(params) {}

  static zarnu_common::Result<KeeperPublic, SerialError> deserialize(BytesView bytes);
  Bytes serialize() const { return params_.serialize(); }
  const groupcred::ServerPublicParams& params() const { return params_; }

 private:
  groupcred::ServerPublicParams params_;
};

// A member's ACI encrypted under a share's group secret parameters.
class UidCiphertext {
 public:
  explicit UidCiphertext(groupcred::UidCiphertext ciphertext) : ciphertext_(ciphertext) {}

  static zarnu_common::Result<UidCiphertext, SerialError> deserialize(BytesView bytes);
  // Always 65 bytes.
  Bytes serialize() const { return ciphertext_.serialize(); }
  const groupcred::UidCiphertext& ciphertext() const { return ciphertext_; }

 private:
  groupcred::UidCiphertext ciphertext_;
};

}  // namespace zarnu_protocol::types
