// Presentation (member) and verification (keeper). The presentation re-randomises the MAC with one fresh z and
// proves, under one challenge: Z = z·I (a MAC by this keeper on the hidden
// uid and the shown day), C_y2 = z·G_y2 (the shown day is the MAC's day),
// and A = a1·G_a1 + a2·G_a2 (the caller holds the secret of the group whose
// public key is A, and so whose identifier is GID(A)).
#include <algorithm>
#include <array>

#include "groupcred/src/generators.h"
#include "groupcred/src/hashing.h"
#include "groupcred/src/labels.h"
#include "groupcred/src/server_params.h"
#include "groupcred/src/statements.h"

namespace groupcred {

AuthCredentialPresentation ServerPublicParams::present(const Randomness& randomness, const GroupSecretParams& group,
                                                       const AuthCredential& credential) const {
  ensure_ready();
  const auto& g = generators();
  const Scalar z = derive_scalar(randomness, labels::kPresentZ);  // never 0
  const Secret<32> nonce_key = prf512(randomness, labels::kPresentProof).first<32>();

  AuthCredentialPresentation out;
  out.day = credential.day();
  out.c_x0 = add(mul(z, g.G_x0), credential.u());
  out.c_x1 = add(mul(z, g.G_x1), mul(credential.t(), credential.u()));
  out.c_y1 = add(mul(z, g.G_y1), credential_uid_point(credential.aci()));
  out.c_y2 = mul(z, g.G_y2);
  out.c_v = add(mul(z, g.G_V), credential.v());
  const Scalar z0 = -(z * credential.t());
  const Point big_z = mul(z, i_);

  const auto group_public = group.public_params();
  const auto points = statements::presentation_points(big_z, i_, out, group_public.public_key());
  const std::array<Scalar, 5> witness{z, credential.t(), z0, group.a1(), group.a2()};
  const auto context = statements::presentation_context(serialize(), group_public, out);
  const auto proof = sigma::prove(statements::kPresentation, points, witness, context, nonce_key);
  std::copy(proof.begin(), proof.end(), out.proof.begin());
  return out;
}

std::optional<GroupId> ServerSecretParams::verify(const GroupPublicParams& group,
                                                  const AuthCredentialPresentation& presentation,
                                                  std::uint32_t today) const {
  ensure_ready();
  // d − 1 ≤ today ≤ d + 2, in 64 bits so neither side wraps at 0 or 2^32 − 1.
  const std::uint64_t k = today;
  const std::uint64_t d = presentation.day;
  if (k + 1 < d || k > d + 2) return std::nullopt;

  // Z = C_V − W − x0·C_x0 − x1·C_x1 − y1·C_y1 − y2·(C_y2 + M_d(d)); an honest
  // Z = z·I is never the identity.
  const Point m_d = credential_day_point(presentation.day);
  const Point mac = add(
      add(add(w_point_, mul(x0_, presentation.c_x0)), add(mul(x1_, presentation.c_x1), mul(y1_, presentation.c_y1))),
      mul(y2_, add(presentation.c_y2, m_d)));
  const Point big_z = sub(presentation.c_v, mac);
  if (big_z.is_identity()) return std::nullopt;

  const auto points = statements::presentation_points(big_z, public_.i(), presentation, group.public_key());
  const auto context = statements::presentation_context(public_bytes_, group, presentation);
  if (!sigma::verify(statements::kPresentation, points, context, presentation.proof)) return std::nullopt;
  return group.group_id();
}

}  // namespace groupcred
