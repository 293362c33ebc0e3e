/*
 * Lays out the public points and the context bytes that both sides of a sigma proof must build
 * alike. A shape's terms and equations refer to points by array index, while the context is hashed
 * into the transcript ahead of those points. A difference in either changes the challenge, so
 * verification fails.
 */
#include "groupcred/src/statements.h"

#include "groupcred/src/generators.h"
#include "groupcred/src/wire.h"

namespace groupcred::statements {

std::array<Point, 13> issuance_points(const ServerPublicParams& server, const Point& gv_minus_i, const Point& v,
                                      const Point& u, const Point& tu, const Point& m_u, const Point& m_d) {
  const auto& g = generators();
  // Positions are the indices used by kIssuance: V at 8 is a left side, and its term {3, 10}
  // multiplies x1 by t·U. Swapping two entries still compiles.
  return {server.c_w(), g.G_w, g.G_wprime, gv_minus_i, g.G_x0, g.G_x1, g.G_y1, g.G_y2, v, u, tu, m_u, m_d};
}

Bytes issuance_context(std::span<const std::uint8_t> server_public, const Aci& aci, std::uint32_t day, const Scalar& t,
                       const Point& u, const Point& v) {
  return wire::Writer(ServerPublicParams::kSize + 16 + 4 + 96)
      .raw(server_public)
      .raw(aci)
      .u32(day)
      .scalar(t)
      .point(u)
      .point(v)
      .take();
}

std::array<Point, 11> presentation_points(const Point& z, const Point& i, const AuthCredentialPresentation& p,
                                          const Point& a) {
  const auto& g = generators();
  // C_x1 is at index 2 and C_x0 at 3, the reverse of their order in the context. C_y1 and C_V are
  // in no equation, so only the context binds them to the challenge.
  return {z, i, p.c_x1, p.c_x0, g.G_x0, g.G_x1, p.c_y2, g.G_y2, a, g.G_a1, g.G_a2};
}

Bytes presentation_context(std::span<const std::uint8_t> server_public, const GroupPublicParams& group,
                           const AuthCredentialPresentation& p) {
  const auto group_bytes = group.serialize();
  return wire::Writer(ServerPublicParams::kSize + GroupPublicParams::kSize + 32 + 5 + 160)
      .raw(server_public)
      .raw(group_bytes)
      .raw(group.group_id())
      .u8(AuthCredentialPresentation::kVersion)
      .u32(p.day)
      .point(p.c_x0)
      .point(p.c_x1)
      .point(p.c_y1)
      .point(p.c_y2)
      .point(p.c_v)
      .take();
}

}  // namespace groupcred::statements
