// Issue → receive → present → verify, and every context a presentation or
// a response must not survive.
#include <gtest/gtest.h>

#include "groupcred/src/generators.h"
#include "groupcred/src/hashing.h"
#include "groupcred/src/statements.h"
#include "groupcred/tests/test_support.h"

namespace groupcred::testing {
namespace {

constexpr std::uint32_t kToday = 20000;

// One keeper process, a member of groups X and Y, with a credential of day d.
struct World {
  ServerSecretParams server = ServerSecretParams::generate(fresh());
  GroupSecretParams x = GroupSecretParams::derive(GroupMasterKey(fresh()));
  GroupSecretParams y = GroupSecretParams::derive(GroupMasterKey(fresh()));
  Aci aci = fresh_aci();

  AuthCredential credential(std::uint32_t day) const {
    const auto keeper_public = *ServerPublicParams::deserialize(server.public_params().serialize());
    const auto response = *AuthCredentialResponse::deserialize(server.issue(fresh(), aci, day).serialize());
    return *keeper_public.receive(aci, day, response);
  }
  // A presentation for `group` as the keeper reads it off the wire.
  AuthCredentialPresentation present(const GroupSecretParams& group, std::uint32_t day) const {
    const auto bytes = server.public_params().present(fresh(), group, credential(day)).serialize();
    return *AuthCredentialPresentation::deserialize(bytes);
  }
  std::optional<GroupId> verify(const GroupSecretParams& shown, const AuthCredentialPresentation& p,
                                std::uint32_t today) const {
    const auto params = *GroupPublicParams::deserialize(shown.public_params().serialize());
    return server.verify(params, p, today);
  }
};

TEST(Credential, EndToEnd) {
  const World w;
  const auto p = w.present(w.x, kToday);
  const auto sid = w.verify(w.x, p, kToday);
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(*sid, w.x.group_id());
  EXPECT_EQ(*sid, GroupPublicParams::deserialize(w.x.public_params().serialize())->group_id());
  EXPECT_EQ(p.day, kToday);

  // Two responses to the same request both yield valid presentations.
  const auto keeper_public = w.server.public_params();
  const auto r1 = w.server.issue(fresh(), w.aci, kToday);
  const auto r2 = w.server.issue(fresh(), w.aci, kToday);
  EXPECT_NE(r1.serialize(), r2.serialize());
  for (const auto* r : {&r1, &r2}) {
    const auto c = keeper_public.receive(w.aci, kToday, *r);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(w.verify(w.x, keeper_public.present(fresh(), w.x, *c), kToday).has_value());
  }
  // The same randomness gives the same bytes (what makes one load's
  // Permissions byte-identical is that the presentation is kept).
  const auto c = *keeper_public.receive(w.aci, kToday, r1);
  const auto rand = fresh();
  EXPECT_EQ(keeper_public.present(rand, w.x, c).serialize(), keeper_public.present(rand, w.x, c).serialize());
}

TEST(Credential, WrongContextTable) {
  const World w;
  const auto keeper_public = w.server.public_params();
  const auto response = w.server.issue(fresh(), w.aci, kToday);
  const auto other_keeper = ServerSecretParams::generate(fresh());

  // Receive (E30011 at the member).
  EXPECT_TRUE(keeper_public.receive(w.aci, kToday, response).has_value());
  EXPECT_FALSE(keeper_public.receive(fresh_aci(), kToday, response).has_value()) << "another ACI";
  EXPECT_FALSE(keeper_public.receive(w.aci, kToday + 1, response).has_value()) << "member a day ahead";
  EXPECT_FALSE(keeper_public.receive(w.aci, kToday - 1, response).has_value()) << "member a day behind";
  EXPECT_FALSE(other_keeper.public_params().receive(w.aci, kToday, response).has_value()) << "another keeper";

  // Verify (E32206 at the keeper).
  const auto px = w.present(w.x, kToday);
  EXPECT_FALSE(w.verify(w.y, px, kToday).has_value()) << "X's presentation shown with Y's params";
  EXPECT_FALSE(other_keeper.verify(w.x.public_params(), px, kToday).has_value()) << "keeper restart";
  auto edited = px;
  edited.day += 1;
  EXPECT_FALSE(w.verify(w.x, edited, kToday).has_value()) << "day edited";

  // The same credential presented for Y and shown with Y's params.
  const auto py = w.present(w.y, kToday);
  const auto sid = w.verify(w.y, py, kToday);
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(*sid, w.y.group_id());
  EXPECT_FALSE(w.verify(w.x, py, kToday).has_value());

  // A group no share uses is accepted: the keeper consults no table.
  const auto z = GroupSecretParams::derive(GroupMasterKey(fresh()));
  EXPECT_EQ(w.verify(z, w.present(z, kToday), kToday), z.group_id());
}

TEST(Credential, DayWindow) {
  const World w;
  struct Case {
    std::uint32_t made;
    std::int64_t keeper_offset;
    bool accepted;
  };
  const Case cases[] = {
      {kToday, -3, false},
      {kToday, -2, false},
      {kToday, -1, true},
      {kToday, 0, true},
      {kToday, 1, true},
      {kToday, 2, true},
      {kToday, 3, false},
      {kToday, 4, false},
      // The window arithmetic neither underflows at 0 nor overflows at 2^32 − 1.
      {0, 0, true},
      {0, 2, true},
      {0, 3, false},
      {0, 0xFFFFFFFFLL, false},
      {0xFFFFFFFFu, 0, true},
      {0xFFFFFFFFu, -1, true},
      {0xFFFFFFFFu, -2, false},
      {0xFFFFFFFFu, -0xFFFFFFFFLL, false},
      {1, -1, true},
  };
  for (const auto& c : cases) {
    const auto p = w.present(w.x, c.made);
    const auto keeper_day = static_cast<std::uint32_t>(static_cast<std::int64_t>(c.made) + c.keeper_offset);
    EXPECT_EQ(w.verify(w.x, p, keeper_day).has_value(), c.accepted)
        << "made " << c.made << ", keeper day " << keeper_day;
  }
}

// A holder of a day-d credential shifts the shown day to d' through C_y2.
// Only the C_y2 = z·G_y2 equation stops it: the fixture proves the weakened
// statement with the same name, which a verifier without that equation
// would accept.
TEST(Credential, DayShiftForgeryIsRefused) {
  const World w;
  const auto& g = generators();
  const auto keeper_public = w.server.public_params();
  const std::uint32_t d = kToday;
  const std::uint32_t d_shown = kToday + 10;
  const auto cred = w.credential(d);

  const Scalar z = derive_scalar(fresh(), "forger");
  AuthCredentialPresentation p;
  p.day = d_shown;
  p.c_x0 = add(mul(z, g.G_x0), cred.u());
  p.c_x1 = add(mul(z, g.G_x1), mul(cred.t(), cred.u()));
  p.c_y1 = add(mul(z, g.G_y1), credential_uid_point(cred.aci()));
  p.c_y2 = sub(add(mul(z, g.G_y2), credential_day_point(d)), credential_day_point(d_shown));
  p.c_v = add(mul(z, g.G_V), cred.v());
  const Point big_z = mul(z, keeper_public.i());

  static constexpr sigma::Equation weakened_eqs[] = {
      {0, statements::kPresentationZ}, {2, statements::kPresentationCx1}, {8, statements::kPresentationA}};
  static constexpr sigma::Shape weakened{labels::kPresentationStatement, 11, 5, weakened_eqs};
  const auto group = w.x.public_params();
  const auto points = statements::presentation_points(big_z, keeper_public.i(), p, group.public_key());
  const auto context = statements::presentation_context(keeper_public.serialize(), group, p);
  const std::array<Scalar, 5> witness{z, cred.t(), -(z * cred.t()), w.x.a1(), w.x.a2()};
  Secret<32> nk;
  nk.bytes = fresh();
  const auto proof = sigma::prove(weakened, points, witness, context, nk);
  std::copy(proof.begin(), proof.end(), p.proof.begin());

  // The fixture is a real forgery of the weakened statement …
  ASSERT_TRUE(sigma::verify(weakened, points, context, proof));
  // … and the keeper, with the full statement, refuses it.
  const auto decoded = AuthCredentialPresentation::deserialize(p.serialize());
  ASSERT_TRUE(decoded.ok());
  EXPECT_FALSE(w.server.verify(group, *decoded, d_shown).has_value());
}

TEST(Credential, IdentityCommitmentIsRefusedAtDecode) {
  const World w;
  auto bytes = w.present(w.x, kToday).serialize();
  std::fill_n(bytes.begin() + 5 + 3 * 32, 32, 0);  // C_y2 = identity, as z = 0 would give
  const auto decoded = AuthCredentialPresentation::deserialize(bytes);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message, "invalid group element at offset 101");
}

TEST(Credential, PresentationsAndResponsesShareNoRandomisedBytes) {
  const World w;
  const auto keeper_public = w.server.public_params();
  const auto cred = w.credential(kToday);
  const auto a = keeper_public.present(fresh(), w.x, cred);
  const auto b = keeper_public.present(fresh(), w.x, cred);
  for (const Point* pa : {&a.c_x0, &a.c_x1, &a.c_y1, &a.c_y2, &a.c_v})
    for (const Point* pb : {&b.c_x0, &b.c_x1, &b.c_y1, &b.c_y2, &b.c_v}) EXPECT_FALSE(*pa == *pb);

  const auto r1 = w.server.issue(fresh(), w.aci, kToday);
  const auto r2 = w.server.issue(fresh(), w.aci, kToday);
  EXPECT_FALSE(r1.t.equals(r2.t));
  EXPECT_FALSE(r1.u == r2.u);
  EXPECT_FALSE(r1.v == r2.v);
}

}  // namespace
}  // namespace groupcred::testing
