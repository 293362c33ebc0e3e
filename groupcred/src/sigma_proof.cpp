#include "groupcred/src/sigma_proof.h"

#include <cstdlib>

#include "groupcred/src/hashing.h"
#include "groupcred/src/labels.h"

namespace groupcred::sigma {
namespace {

Sha512 transcript(const Shape& shape, std::span<const Point> points, std::span<const std::uint8_t> context) {
  Sha512 t;
  t.framed(as_part(labels::kSigma)).framed(as_part(shape.name)).framed(context);
  for (const auto& p : points) t.raw(p.bytes());
  return t;
}

Scalar challenge(Sha512 t0, std::span<const Point> commitments) {
  for (const auto& r : commitments) t0.raw(r.bytes());
  return Scalar::reduce(t0.finish());
}

void check_shape(const Shape& shape, std::size_t points, std::size_t scalars) {
  // A shape mismatch is a bug in this library, never an input error.
  if (points != shape.points || scalars != shape.witnesses) std::abort();
  for (const auto& eq : shape.equations) {
    if (eq.lhs >= shape.points) std::abort();
    for (const auto& term : eq.terms)
      if (term.point >= shape.points || term.witness >= shape.witnesses) std::abort();
  }
}

// Σ x[i]·P[p] over the terms. Each point addition decodes and re-encodes
// (about a third of a multiplication), so the sum starts from the first
// product rather than from the identity.
Point linear_combination(std::span<const Term> terms, std::span<const Scalar> x, std::span<const Point> points) {
  Point sum;
  bool first = true;
  for (const auto& term : terms) {
    const Point product = mul(x[term.witness], points[term.point]);
    sum = first ? product : add(sum, product);
    first = false;
  }
  return sum;
}

}  // namespace

std::vector<Scalar> prove(const Shape& shape, std::span<const Point> points, std::span<const Scalar> witness,
                          std::span<const std::uint8_t> context, const Secret<32>& nonce_key) {
  check_shape(shape, points.size(), witness.size());
  const auto t0 = transcript(shape, points, context);
  const auto d = t0.finish();

  // k[i] = derive_scalar(nonce_key, "sigma/nonce", d ‖ x[0] ‖ … ‖ x[n-1] ‖ u32le(i)).
  SecretBuffer extra(d.size() + 32 * witness.size() + 4);
  extra.append(d);
  for (const auto& x : witness) extra.append(x.bytes());
  std::vector<Scalar> nonces;
  nonces.reserve(witness.size());
  for (std::size_t i = 0; i < witness.size(); ++i) {
    SecretBuffer with_index(extra.view().size() + 4);
    with_index.append(extra.view());
    with_index.append(u32le(static_cast<std::uint32_t>(i)));
    nonces.push_back(derive_scalar(nonce_key.span(), labels::kSigmaNonce, with_index.view()));
  }

  std::vector<Point> commitments;
  commitments.reserve(shape.equations.size());
  for (const auto& eq : shape.equations) {
    commitments.push_back(linear_combination(eq.terms, nonces, points));
  }

  std::vector<Scalar> proof;
  proof.reserve(witness.size() + 1);
  proof.push_back(challenge(t0, commitments));
  const Scalar& c = proof.front();
  for (std::size_t i = 0; i < witness.size(); ++i) proof.push_back(nonces[i] + c * witness[i]);
  return proof;  // the nonces wipe themselves as the vector goes
}

bool verify(const Shape& shape, std::span<const Point> points, std::span<const std::uint8_t> context,
            std::span<const Scalar> proof) {
  if (proof.size() != shape.witnesses + 1) return false;
  check_shape(shape, points.size(), proof.size() - 1);
  const Scalar& c = proof.front();
  const auto s = proof.subspan(1);

  std::vector<Point> commitments;
  commitments.reserve(shape.equations.size());
  for (const auto& eq : shape.equations) {
    commitments.push_back(sub(linear_combination(eq.terms, s, points), mul(c, points[eq.lhs])));
  }
  // The values are public; equality in constant time costs nothing anyway.
  return challenge(transcript(shape, points, context), commitments).equals(c);
}

}  // namespace groupcred::sigma
