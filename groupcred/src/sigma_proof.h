// One generic proof of knowledge of a linear relation (Schnorr / Maurer),
// non-interactive by Fiat–Shamir. Issuance and
// presentation are two shapes of it.
//
// A statement proves knowledge of scalars x[0..n) such that, for every
// equation j, P[lhs_j] = Σ x[i]·P[p] over its terms (i, p). The shape (which
// point is the left side and which pairs are summed) is fixed in code per
// statement name; a different shape needs a different name.
//
// Transcript: T0 = enc("zarnu-pgs-v1/sigma") ‖ enc(name) ‖ enc(context) ‖
// P[0] ‖ … ‖ P[k-1] (raw), c = reduce64(SHA-512(T0 ‖ R[0] ‖ … ‖ R[m-1])).
// The context holds every public value the verifier receives or uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "groupcred/src/ristretto.h"
#include "groupcred/src/secret.h"

namespace groupcred::sigma {

struct Term {
  std::uint8_t witness;
  std::uint8_t point;
};

struct Equation {
  std::uint8_t lhs;
  std::span<const Term> terms;
};

struct Shape {
  std::string_view name;
  std::size_t points;
  std::size_t witnesses;
  std::span<const Equation> equations;
};

// Proof bytes are c ‖ s[0] ‖ … ‖ s[n-1]: 32·(n+1).
constexpr std::size_t proof_size(const Shape& shape) { return 32 * (shape.witnesses + 1); }

// The proof's scalars, c first. `nonce_key` is 32 bytes derived from the
// operation's randomness; the nonces are hedged with the statement and the
// witness, so a repeated randomness never repeats a nonce across statements.
// The nonces and the witness copy are wiped before returning.
std::vector<Scalar> prove(const Shape& shape, std::span<const Point> points, std::span<const Scalar> witness,
                          std::span<const std::uint8_t> context, const Secret<32>& nonce_key);

// Recomputes R'[j] = Σ s[i]·P[p] − c·P[lhs_j] and the challenge; true iff it
// equals c. `proof` is c ‖ s[0..n) as canonical scalars (the decoders check).
bool verify(const Shape& shape, std::span<const Point> points, std::span<const std::uint8_t> context,
            std::span<const Scalar> proof);

}  // namespace groupcred::sigma
