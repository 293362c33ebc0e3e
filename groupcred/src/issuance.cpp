// Issuance (keeper) and receipt (member).
//
// V = W + (x0 + x1·t)·U + y1·M_u(aci) + y2·M_d(day) is the algebraic MAC;
// the "issuance" proof shows it was made with the very keys that the
// published (C_W, I) commit to, so a keeper cannot tag members by issuing
// under per-member keys.
#include <algorithm>
#include <array>

#include "groupcred/src/generators.h"
#include "groupcred/src/hashing.h"
#include "groupcred/src/labels.h"
#include "groupcred/src/server_params.h"
#include "groupcred/src/statements.h"

namespace groupcred {

AuthCredentialResponse ServerSecretParams::issue(const Randomness& randomness, const Aci& aci,
                                                 std::uint32_t day) const {
  ensure_ready();
  AuthCredentialResponse out;
  out.t = derive_scalar(randomness, labels::kIssueT);
  out.u = derive_point(randomness, labels::kIssueU);
  const Secret<32> nonce_key = prf512(randomness, labels::kIssueProof).first<32>();

  const Point m_u = credential_uid_point(aci);
  const Point m_d = credential_day_point(day);
  const Point tu = mul(out.t, out.u);
  out.v = add(add(w_point_, mul(x0_ + x1_ * out.t, out.u)), add(mul(y1_, m_u), mul(y2_, m_d)));

  const auto points = statements::issuance_points(public_, gv_minus_i_, out.v, out.u, tu, m_u, m_d);
  const std::array<Scalar, 6> witness{w_, wprime_, x0_, x1_, y1_, y2_};
  const auto context = statements::issuance_context(public_bytes_, aci, day, out.t, out.u, out.v);
  const auto proof = sigma::prove(statements::kIssuance, points, witness, context, nonce_key);
  std::copy(proof.begin(), proof.end(), out.proof.begin());
  return out;
}

std::optional<AuthCredential> ServerPublicParams::receive(const Aci& aci, std::uint32_t today,
                                                          const AuthCredentialResponse& response) const {
  ensure_ready();
  const Point tu = mul(response.t, response.u);
  const Point gv_minus_i = sub(generators().G_V, i_);
  const auto points = statements::issuance_points(*this, gv_minus_i, response.v, response.u, tu,
                                                  credential_uid_point(aci), credential_day_point(today));
  const auto context = statements::issuance_context(serialize(), aci, today, response.t, response.u, response.v);
  if (!sigma::verify(statements::kIssuance, points, context, response.proof)) return std::nullopt;
  return AuthCredential(response.t, response.u, response.v, aci, today);
}

}  // namespace groupcred
