/*
 * Turns the credential response and the presentation into fixed-size bytes and back; the fields
 * carry no tags, so each deserialize must read them in exactly the order its serialize writes
 * them.
 */
#include "groupcred/src/auth_credential.h"

#include "groupcred/src/generators.h"
#include "groupcred/src/wire.h"

namespace groupcred {

Decoded<AuthCredentialResponse> AuthCredentialResponse::deserialize(std::span<const std::uint8_t> bytes) {
  ensure_ready();
  wire::Reader r(bytes, kSize);
  r.version(kVersion);
  AuthCredentialResponse out;
  out.t = r.scalar();
  out.u = r.point();
  out.v = r.point();
  for (auto& s : out.proof) s = r.scalar();
  // The one check for the whole parse: no read above is tested on its own, so out means nothing
  // until this passes.
  if (!r.ok()) return r.error();
  return out;
}

Bytes AuthCredentialResponse::serialize() const {
  wire::Writer w(kSize);
  w.u8(kVersion).scalar(t).point(u).point(v);
  for (const auto& s : proof) w.scalar(s);
  return w.take();
}

Decoded<AuthCredentialPresentation> AuthCredentialPresentation::deserialize(std::span<const std::uint8_t> bytes) {
  ensure_ready();
  wire::Reader r(bytes, kSize);
  r.version(kVersion);
  AuthCredentialPresentation out;
  out.day = r.u32();
  out.c_x0 = r.point();
  out.c_x1 = r.point();
  out.c_y1 = r.point();
  out.c_y2 = r.point();  // the identity here would mean z = 0: refused like any identity
  out.c_v = r.point();
  for (auto& s : out.proof) s = r.scalar();
  if (!r.ok()) return r.error();
  return out;
}

Bytes AuthCredentialPresentation::serialize() const {
  // One version byte, 4 for day, then 5 points and 6 scalars of 32 bytes each: 1 + 4 + 160 + 192 =
  // 357.
  wire::Writer w(kSize);
  w.u8(kVersion).u32(day).point(c_x0).point(c_x1).point(c_y1).point(c_y2).point(c_v);
  for (const auto& s : proof) w.scalar(s);
  return w.take();
}

}  // namespace groupcred
