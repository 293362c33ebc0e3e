// The two statement shapes of the sigma proof. Their order of points,
// witnesses and equations is part of the byte format: change the name
// whenever a shape changes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "groupcred/src/auth_credential.h"
#include "groupcred/src/group_params.h"
#include "groupcred/src/labels.h"
#include "groupcred/src/server_params.h"
#include "groupcred/src/sigma_proof.h"

namespace groupcred::statements {

// Points: [C_W, G_w, G_wprime, G_V − I, G_x0, G_x1, G_y1, G_y2, V, U, t·U, M_u, M_d]
// Witness: [w, w', x0, x1, y1, y2]
//   C_W     = w·G_w + w'·G_wprime
//   G_V − I = x0·G_x0 + x1·G_x1 + y1·G_y1 + y2·G_y2
//   V       = w·G_w + x0·U + x1·(t·U) + y1·M_u + y2·M_d
inline constexpr sigma::Term kIssuanceCw[] = {{0, 1}, {1, 2}};
inline constexpr sigma::Term kIssuanceI[] = {{2, 4}, {3, 5}, {4, 6}, {5, 7}};
inline constexpr sigma::Term kIssuanceV[] = {{0, 1}, {2, 9}, {3, 10}, {4, 11}, {5, 12}};
inline constexpr sigma::Equation kIssuanceEquations[] = {{0, kIssuanceCw}, {3, kIssuanceI}, {8, kIssuanceV}};
inline constexpr sigma::Shape kIssuance{labels::kIssuanceStatement, 13, 6, kIssuanceEquations};

std::array<Point, 13> issuance_points(const ServerPublicParams& server, const Point& gv_minus_i, const Point& v,
                                      const Point& u, const Point& tu, const Point& m_u, const Point& m_d);
// ServerPublicParams(65) ‖ aci(16) ‖ u32le(day) ‖ t ‖ U ‖ V
Bytes issuance_context(std::span<const std::uint8_t> server_public, const Aci& aci, std::uint32_t day, const Scalar& t,
                       const Point& u, const Point& v);

// Points: [Z, I, C_x1, C_x0, G_x0, G_x1, C_y2, G_y2, A, G_a1, G_a2]
// Witness: [z, t, z0, a1, a2]
//   Z    = z·I
//   C_x1 = t·C_x0 + z0·G_x0 + z·G_x1
//   C_y2 = z·G_y2          (binds the shown day: never drop it)
//   A    = a1·G_a1 + a2·G_a2
inline constexpr sigma::Term kPresentationZ[] = {{0, 1}};
inline constexpr sigma::Term kPresentationCx1[] = {{1, 3}, {2, 4}, {0, 5}};
inline constexpr sigma::Term kPresentationCy2[] = {{0, 7}};
inline constexpr sigma::Term kPresentationA[] = {{3, 9}, {4, 10}};
inline constexpr sigma::Equation kPresentationEquations[] = {
    {0, kPresentationZ}, {2, kPresentationCx1}, {6, kPresentationCy2}, {8, kPresentationA}};
inline constexpr sigma::Shape kPresentation{labels::kPresentationStatement, 11, 5, kPresentationEquations};

std::array<Point, 11> presentation_points(const Point& z, const Point& i, const AuthCredentialPresentation& p,
                                          const Point& a);
// ServerPublicParams(65) ‖ GroupPublicParams(33) ‖ group_id(32) ‖ 0x02 ‖
// u32le(day) ‖ C_x0 ‖ C_x1 ‖ C_y1 ‖ C_y2 ‖ C_V. The parameter objects are
// always canonical re-serialisations, never received buffers (which may
// carry trailing bytes).
Bytes presentation_context(std::span<const std::uint8_t> server_public, const GroupPublicParams& group,
                           const AuthCredentialPresentation& p);

}  // namespace groupcred::statements
