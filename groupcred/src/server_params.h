// The keeper's credential keys: secret parameters
// made from 32 random bytes, held in memory for the life of the process,
// and their public half 0x00 ‖ C_W ‖ I (65 bytes), published as
// Identity.params and read by clients as KeeperPublic. The public half has
// only the auth-credential key's three fields.
//
// Keeper: generate, public_params, issue, verify. Member: deserialize the
// published bytes, receive a response, present. Every operation is pure
// and callable from any thread (the keeper holds its own state lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "groupcred/src/auth_credential.h"
#include "groupcred/src/group_params.h"
#include "groupcred/src/ristretto.h"
#include "groupcred/src/types.h"

namespace groupcred {

class ServerPublicParams {
 public:
  static constexpr std::size_t kSize = 65;
  static constexpr std::uint8_t kVersion = 0x00;

  ServerPublicParams(const Point& c_w, const Point& i) : c_w_(c_w), i_(i) {}

  // At least 65 bytes, version 0x00, C_W and I valid non-identity points;
  // trailing bytes ignored.
  static Decoded<ServerPublicParams> deserialize(std::span<const std::uint8_t> bytes);
  Bytes serialize() const;

  // Checks a response for this member's ACI and the member's own today.
  // Nothing when the issuance proof fails: another ACI, another day (keeper
  // and member on different UTC dates), or keys other than these.
  std::optional<AuthCredential> receive(const Aci& aci, std::uint32_t today,
                                        const AuthCredentialResponse& response) const;

  // A fresh, unlinkable presentation of `credential` for the group of
  // `group`, bound to these keeper parameters.
  AuthCredentialPresentation present(const Randomness& randomness, const GroupSecretParams& group,
                                     const AuthCredential& credential) const;

  const Point& c_w() const { return c_w_; }
  const Point& i() const { return i_; }
  bool operator==(const ServerPublicParams&) const = default;

 private:
  Point c_w_, i_;
};

class ServerSecretParams {
 public:
  // w, w', x0, x1, y1, y2 derived from the 32 bytes; the same bytes give
  // the same keys.
  static ServerSecretParams generate(const Randomness& randomness);

  const ServerPublicParams& public_params() const { return public_; }

  // The algebraic MAC on (M_u(aci), M_d(day)) with its issuance proof. Two
  // calls with different randomness give different responses.
  AuthCredentialResponse issue(const Randomness& randomness, const Aci& aci, std::uint32_t day) const;

  // The group identifier of `group` when the presentation holds: its day d
  // satisfies d − 1 ≤ today ≤ d + 2, and its proof holds for these keys and
  // this group. Nothing otherwise, whatever the reason.
  std::optional<GroupId> verify(const GroupPublicParams& group, const AuthCredentialPresentation& presentation,
                                std::uint32_t today) const;

 private:
  ServerSecretParams(const Scalar& w, const Scalar& wprime, const Scalar& x0, const Scalar& x1, const Scalar& y1,
                     const Scalar& y2);

  Scalar w_, wprime_, x0_, x1_, y1_, y2_;
  Point w_point_;     // W = w·G_w
  Point gv_minus_i_;  // G_V − I, a statement point of every issuance
  ServerPublicParams public_;
  Bytes public_bytes_;  // its 65 bytes, bound into every proof context
};

// Credential attributes: M_u(aci) = hash_to_point("cred/uid", aci), hidden
// in presentations; M_d(day) = hash_to_point("cred/day", u32le(day)), shown.
Point credential_uid_point(const Aci& aci);
Point credential_day_point(std::uint32_t day);

}  // namespace groupcred
