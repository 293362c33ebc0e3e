// The auth-credential objects: the keeper's
// response to a Credential request (321 bytes), the credential a member
// keeps in memory after checking that response, and the presentation
// (version 2, 357 bytes) shown with every anonymous request. The
// presentation carries no uid ciphertext: the keeper never reads one, and
// the same deterministic bytes would link every anonymous request of a
// member to that member's row.
//
// The operations on them live with the parameters they need:
// ServerSecretParams::issue / verify (keeper), ServerPublicParams::receive /
// present (member).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "groupcred/src/ristretto.h"
#include "groupcred/src/types.h"

namespace groupcred {

// 0x00 ‖ t ‖ U ‖ V ‖ proof(c ‖ s_w ‖ s_w' ‖ s_x0 ‖ s_x1 ‖ s_y1 ‖ s_y2).
struct AuthCredentialResponse {
  static constexpr std::size_t kSize = 321;
  static constexpr std::uint8_t kVersion = 0x00;

  Scalar t;
  Point u, v;
  std::array<Scalar, 7> proof;

  // At least 321 bytes, version 0x00, t and the 7 proof scalars canonical,
  // U and V valid non-identity points; trailing bytes ignored.
  static Decoded<AuthCredentialResponse> deserialize(std::span<const std::uint8_t> bytes);
  Bytes serialize() const;
};

// A MAC (t, U, V) on (M_u(aci), M_d(day)) under the keeper's key, checked
// against the keeper's published parameters. In memory only; wipes t.
class AuthCredential {
 public:
  const Scalar& t() const { return t_; }
  const Point& u() const { return u_; }
  const Point& v() const { return v_; }
  const Aci& aci() const { return aci_; }
  std::uint32_t day() const { return day_; }

 private:
  friend class ServerPublicParams;
  AuthCredential(const Scalar& t, const Point& u, const Point& v, const Aci& aci, std::uint32_t day)
      : t_(t), u_(u), v_(v), aci_(aci), day_(day) {}

  Scalar t_;
  Point u_, v_;
  Aci aci_;
  std::uint32_t day_;
};

// 0x02 ‖ u32le(day) ‖ C_x0 ‖ C_x1 ‖ C_y1 ‖ C_y2 ‖ C_V ‖
// proof(c ‖ s_z ‖ s_t ‖ s_z0 ‖ s_a1 ‖ s_a2).
struct AuthCredentialPresentation {
  static constexpr std::size_t kSize = 357;
  static constexpr std::uint8_t kVersion = 0x02;

  std::uint32_t day = 0;
  Point c_x0, c_x1, c_y1, c_y2, c_v;
  std::array<Scalar, 6> proof;

  // At least 357 bytes, version 0x02, the 5 points valid and not the
  // identity, the 6 scalars canonical; trailing bytes ignored.
  static Decoded<AuthCredentialPresentation> deserialize(std::span<const std::uint8_t> bytes);
  Bytes serialize() const;
};

}  // namespace groupcred
