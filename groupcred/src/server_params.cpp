#include "groupcred/src/server_params.h"

#include "groupcred/src/generators.h"
#include "groupcred/src/hashing.h"
#include "groupcred/src/labels.h"
#include "groupcred/src/wire.h"

namespace groupcred {

Decoded<ServerPublicParams> ServerPublicParams::deserialize(std::span<const std::uint8_t> bytes) {
  ensure_ready();
  wire::Reader r(bytes, kSize);
  r.version(kVersion);
  const Point c_w = r.point();
  const Point i = r.point();
  if (!r.ok()) return r.error();
  return ServerPublicParams(c_w, i);
}

Bytes ServerPublicParams::serialize() const { return wire::Writer(kSize).u8(kVersion).point(c_w_).point(i_).take(); }

namespace {

ServerPublicParams public_half(const Scalar& w, const Scalar& wprime, const Scalar& x0, const Scalar& x1,
                               const Scalar& y1, const Scalar& y2) {
  const auto& g = generators();
  // wprime hides w·G_w, the term that w_point_ caches for the MAC.
  const Point c_w = add(mul(w, g.G_w), mul(wprime, g.G_wprime));
  // I = G_V − x0·G_x0 − x1·G_x1 − y1·G_y1 − y2·G_y2
  const Point sum = add(add(mul(x0, g.G_x0), mul(x1, g.G_x1)), add(mul(y1, g.G_y1), mul(y2, g.G_y2)));
  // Subtracting sum lets verify() recover z·I: the z terms in C_x0, C_x1, C_y1 and C_y2 add up to
  // z·sum, which leaves z·(G_V − sum) from C_V.
  return ServerPublicParams(c_w, sub(g.G_V, sum));
}

}  // namespace

// Members initialise in declaration order, so public_ has to be declared before public_bytes_,
// which serialises it.
ServerSecretParams::ServerSecretParams(const Scalar& w, const Scalar& wprime, const Scalar& x0, const Scalar& x1,
                                       const Scalar& y1, const Scalar& y2)
    : w_(w),
      wprime_(wprime),
      x0_(x0),
      x1_(x1),
      y1_(y1),
      y2_(y2),
      w_point_(mul(w, generators().G_w)),
      public_(public_half(w, wprime, x0, x1, y1, y2)),
      public_bytes_(public_.serialize()) {
  gv_minus_i_ = sub(generators().G_V, public_.i());
}

ServerSecretParams ServerSecretParams::generate(const Randomness& randomness) {
  ensure_ready();
  return ServerSecretParams(derive_scalar(randomness, labels::kServerW),
                            derive_scalar(randomness, labels::kServerWprime),
                            derive_scalar(randomness, labels::kServerX0), derive_scalar(randomness, labels::kServerX1),
                            derive_scalar(randomness, labels::kServerY1), derive_scalar(randomness, labels::kServerY2));
}

Point credential_uid_point(const Aci& aci) { return hash_to_point(labels::kCredUid, {aci}); }

// The day is hashed as four little-endian bytes, so day 1 is 01 00 00 00.
Point credential_day_point(std::uint32_t day) { return hash_to_point(labels::kCredDay, {u32le(day)}); }

}  // namespace groupcred
