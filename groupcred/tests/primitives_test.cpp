// The wrappers around libsodium's pitfalls,
// the framing of the hash inputs, and the generic sigma proof.
#include <gtest/gtest.h>

#include "groupcred/src/generators.h"
#include "groupcred/src/hashing.h"
#include "groupcred/src/sigma_proof.h"
#include "groupcred/tests/test_support.h"

namespace groupcred::testing {
namespace {

// ℓ = 2^252 + 27742317777372353535851937790883648493, little-endian.
const Bytes kOrder = unhex(
    "edd3f55c1a631258d69cf7a2def9de14"
    "00000000000000000000000000000010");

// Adds a small signed number to ℓ, lowest byte first. For delta = −1 the first byte goes from 0xed
// to 0xec and the carry is 0, so the loop ends there. A byte of 0 would become 0xFF and pass −1 on
// to the next.
std::array<std::uint8_t, 32> order_plus(int delta) {
  std::array<std::uint8_t, 32> b{};
  std::copy_n(kOrder.begin(), 32, b.begin());
  int carry = delta;
  for (std::size_t i = 0; i < 32 && carry != 0; ++i) {
    const int v = b[i] + carry;
    b[i] = static_cast<std::uint8_t>(v & 0xFF);
    carry = v >> 8;  // arithmetic shift: −1 borrows
  }
  return b;
}

// A one-byte value is far below ℓ, so from_canonical cannot return empty here and the dereference
// needs no check.
Scalar scalar_of(std::uint8_t x) {
  std::array<std::uint8_t, 32> b{};
  b[0] = x;
  return *Scalar::from_canonical(b);
}

TEST(Ristretto, CanonicalScalarCheckAtTheOrder) {
  EXPECT_FALSE(is_canonical_scalar(order_plus(0)));  // ℓ
  EXPECT_FALSE(is_canonical_scalar(order_plus(1)));  // ℓ + 1
  // ℓ − 1 is the largest canonical scalar. Together with the two lines above it fixes the boundary
  // exactly, so an off-by-one in the comparison fails on one side or the other.
  EXPECT_TRUE(is_canonical_scalar(order_plus(-1)));  // ℓ − 1
  std::array<std::uint8_t, 32> all_ff{};
  all_ff.fill(0xFF);
  EXPECT_FALSE(is_canonical_scalar(all_ff));
  // Zero is a canonical scalar, although the same 32 zero bytes are refused when decoded as a
  // point.
  EXPECT_TRUE(is_canonical_scalar(std::array<std::uint8_t, 32>{}));
  EXPECT_FALSE(Scalar::from_canonical(order_plus(0)).has_value());
}

TEST(Ristretto, MultiplicationByZeroOrOfTheIdentityIsTheIdentity) {
  const auto& g = generators();
  // A default Scalar is zero and a default Point is the identity. libsodium's scalar
  // multiplication reports an identity result as an error, so mul has to treat that outcome as a
  // value and not as a failure.
  EXPECT_TRUE(mul(Scalar(), g.G_w).is_identity());
  EXPECT_TRUE(mul(scalar_of(7), Point()).is_identity());
  EXPECT_FALSE(mul(scalar_of(7), g.G_w).is_identity());
  // The identity result is written by us, not left over from before.
  Point p = g.G_x0;
  // p is both input and result. If mul left its output untouched on the identity path, p could
  // still hold G_x0.
  p = mul(Scalar(), p);
  EXPECT_TRUE(p.is_identity());
}

TEST(Ristretto, AdditionMayGiveTheIdentityAndArithmeticAgrees) {
  const auto& g = generators();
  // The identity is a legitimate result of arithmetic, even though decode does not let it in from
  // outside.
  EXPECT_TRUE(add(g.G_w, neg(g.G_w)).is_identity());
  EXPECT_TRUE(sub(g.G_w, g.G_w).is_identity());
  // Scalar and point arithmetic must agree: 3·V + 4·V = 7·V, and (3·5)·V = 15·V.
  EXPECT_EQ(add(mul(scalar_of(3), g.G_V), mul(scalar_of(4), g.G_V)), mul(scalar_of(7), g.G_V));
  EXPECT_EQ(mul(scalar_of(3) * scalar_of(5), g.G_V), mul(scalar_of(15), g.G_V));
  EXPECT_TRUE((scalar_of(5) + (-scalar_of(5))).is_zero());
  EXPECT_TRUE((scalar_of(5) - scalar_of(5)).is_zero());
}

TEST(Ristretto, DecodeRefusesTheIdentityAndBadEncodings) {
  const auto& g = generators();
  EXPECT_TRUE(Point::decode(g.G_w.bytes()).has_value());
  // 32 zero bytes are the canonical encoding of the identity. The library counts it as valid, so
  // the refusal has to be decode's own.
  EXPECT_FALSE(Point::decode(std::array<std::uint8_t, 32>{}).has_value());
  std::array<std::uint8_t, 32> all_ff{};
  all_ff.fill(0xFF);
  EXPECT_FALSE(Point::decode(all_ff).has_value());
  // libsodium 1.0.18 takes bit 255 as unset; we refuse it, so one point has
  // one byte form.
  auto top = g.G_w.bytes();
  top[31] |= 0x80;
  // Asserts what the library itself does, so a libsodium that starts to refuse bit 255 shows up
  // here and not as a puzzling change elsewhere.
  EXPECT_EQ(crypto_core_ristretto255_is_valid_point(top.data()), 1);
  EXPECT_FALSE(Point::decode(top).has_value());
  // A negative field element (odd first byte) is never a canonical encoding.
  auto odd = g.G_w.bytes();
  // Canonical encodings have an even first byte, so flipping bit 0 always makes this one odd.
  odd[0] ^= 1;
  EXPECT_FALSE(Point::decode(odd).has_value());
}

TEST(Hashing, EveryPartIsLengthFramed) {
  const std::array<std::uint8_t, 2> ab{'a', 'b'};
  const std::array<std::uint8_t, 1> a{'a'};
  const std::array<std::uint8_t, 1> b{'b'};
  // Plain concatenation would hash "xab" in both cases. The second pair shows that the label is
  // framed too: label "x" with part "a" must differ from label "xa" with no parts.
  EXPECT_NE(h512("x", {ab}), h512("x", {a, b}));
  EXPECT_NE(h512("x", {a}), h512("xa"));
  // H512(label, p) is SHA-512 of enc(label) ‖ enc(p).
  Bytes manual = {1, 0, 0, 0, 'x', 2, 0, 0, 0, 'a', 'b'};
  // The bytes above spell out the framing: each item is preceded by its length as four
  // little-endian bytes, so the one-byte label becomes 1, 0, 0, 0, 'x'.
  std::array<std::uint8_t, 64> expect{};
  crypto_hash_sha512(expect.data(), manual.data(), manual.size());
  EXPECT_EQ(h512("x", {ab}), expect);

  const auto key = counting<32>(0);
  // The keyed variant needs the same framing as h512, or parts could slide into one another under
  // a fixed key.
  EXPECT_NE(prf512(key, "x", {ab}).bytes, prf512(key, "x", {a, b}).bytes);
  // The label alone separates scalars derived from one key, so two uses that share a label would
  // share a scalar.
  EXPECT_NE(derive_scalar(key, "x").bytes(), derive_scalar(key, "y").bytes());
  EXPECT_EQ(derive_scalar(key, "x").bytes(), derive_scalar(key, "x").bytes());
  EXPECT_FALSE(derive_scalar(key, "x").is_zero());
}

TEST(SigmaProof, ProvesAndVerifiesAndRefusesAnyChange) {
  const auto& g = generators();
  // P0 = x0·P1 and P2 = x0·P3 + x1·P4.
  static constexpr sigma::Term e0[] = {{0, 1}};
  // A term is a scalar index and a point index, and an equation is the index of its left-hand
  // point with its terms. {0, 3} thus reads x0·P3. Because x0 occurs in both equations, the proof
  // must also show that it is the same scalar.
  static constexpr sigma::Term e1[] = {{0, 3}, {1, 4}};
  static constexpr sigma::Equation eqs[] = {{0, e0}, {2, e1}};
  static constexpr sigma::Shape shape{"test", 5, 2, eqs};
  const std::array<Scalar, 2> x{scalar_of(11), scalar_of(29)};
  // The order must match the indices above: slot 0 is 11·G_w and slot 2 is 11·G_x0 + 29·G_x1.
  // Moving a point changes the statement being proved.
  std::array<Point, 5> pts{mul(x[0], g.G_w), g.G_w, add(mul(x[0], g.G_x0), mul(x[1], g.G_x1)), g.G_x0, g.G_x1};
  const Bytes context = {1, 2, 3};
  Secret<32> nk;
  nk.bytes = counting<32>(9);

  const auto proof = sigma::prove(shape, pts, x, context, nk);
  // One scalar more than the two secret ones, at 32 bytes each: 3 · 32 = 96.
  ASSERT_EQ(proof.size(), 3u);
  EXPECT_EQ(sigma::proof_size(shape), 96u);
  EXPECT_TRUE(sigma::verify(shape, pts, context, proof));

  // The context belongs to the statement: changing its last byte from 3 to 4 invalidates an
  // otherwise correct proof.
  EXPECT_FALSE(sigma::verify(shape, pts, Bytes{1, 2, 4}, proof));
  auto other = pts;
  other[2] = add(other[2], g.G_V);
  EXPECT_FALSE(sigma::verify(shape, other, context, proof));
  // Each scalar of the proof is raised by one on its own, so a verifier that ignored one of them
  // would be caught at that index.
  for (std::size_t i = 0; i < proof.size(); ++i) {
    auto bad = proof;
    bad[i] = bad[i] + scalar_of(1);
    EXPECT_FALSE(sigma::verify(shape, pts, context, bad)) << i;
  }
  // Same equations and points under another label. The label keeps a proof made for one purpose
  // from being accepted for another.
  static constexpr sigma::Shape renamed{"test2", 5, 2, eqs};
  EXPECT_FALSE(sigma::verify(renamed, pts, context, proof));

  // A false statement gives a proof that does not verify.
  const std::array<Scalar, 2> wrong{scalar_of(11), scalar_of(30)};
  // pts was built with 29, not 30. prove does not report the mismatch but returns a proof all the
  // same, so a caller learns of it from verify.
  EXPECT_FALSE(sigma::verify(shape, pts, context, sigma::prove(shape, pts, wrong, context, nk)));

  // Deterministic in its inputs, hedged by the witness.
  EXPECT_TRUE(sigma::prove(shape, pts, x, context, nk)[0].equals(proof[0]));
  // Just the second witness moves, from 29 to 30, yet the second proof scalar changes as well: the
  // witness feeds the proof's own randomness, so reusing nk with another witness does not repeat
  // it.
  EXPECT_FALSE(sigma::prove(shape, pts, wrong, context, nk)[1].equals(proof[1]));
}

}  // namespace
}  // namespace groupcred::testing
