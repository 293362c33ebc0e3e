// The credential scheme as the keeper runs it: who gets a credential, for
// which days a presentation holds, and what it does not prove.
#include <gtest/gtest.h>

#include "protocol/tests/keeper/handler/handler_fixture.h"
#include "protocol/tests/test_util.h"

namespace zarnu_protocol::keeper::testing {
namespace {

using zarnu_protocol::testing::H;

Request credential() {
  Request r;
  r.mutable_credential();
  return r;
}

Request pass_list(const Request::Permissions& permissions) {
  Request r;
  *r.mutable_pass_list()->mutable_permissions() = permissions;
  return r;
}

class CredentialTest : public HandlerTest {
 protected:
  Member member_{filled(1)};
};

TEST_F(CredentialTest, PeerIdsWithoutAnEd25519KeyGetNone) {
  // secp256k1: the curve's generator, compressed; inlined in its peer id.
  auto secp256k1 = libp2p::PublicKey::make(libp2p::KeyType::Secp256k1,
                                           H("0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"));
  ASSERT_TRUE(secp256k1.ok()) << secp256k1.error().message();
  // An RSA peer id holds only the sha2-256 hash of its key.
  auto rsa = libp2p::PeerId::from_base58("QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN");
  ASSERT_TRUE(rsa.ok());
  struct Case {
    const char* name;
    libp2p::PeerId peer;
    std::string error;
  };
  const Case cases[] = {
      {"secp256k1", libp2p::PeerId::from_public_key(*secp256k1), "[E32205] peer id getting error"},
      {"rsa", *rsa,
       "[E32204] " + libp2p::PublicKey::decode(libp2p::BytesView(rsa->to_bytes()).subspan(2)).error().message()},
      {"ed25519", member_.peer(), ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(error_of(exchange(credential(), k.peer)), k.error) << k.name;
  }
}

TEST_F(CredentialTest, TheAciIsTheStartOfTheEd25519Key) {
  auto aci = handler::aci_from_peer_id(member_.peer());
  ASSERT_TRUE(aci.ok()) << aci.error().text();
  EXPECT_EQ(*aci, member_.aci());
}

// Fresh randomness every time: two credentials for one peer differ, and
// both make presentations that verify.
TEST_F(CredentialTest, TwoCredentialsForOnePeerDifferAndBothHold) {
  const auto first = exchange(credential(), member_.peer()).credential().content();
  const auto second = exchange(credential(), member_.peer()).credential().content();
  EXPECT_NE(first, second);
  const auto keeper_public = groupcred::ServerSecretParams::generate(seed_).public_params();
  for (const auto& content : {first, second}) {
    auto response = groupcred::AuthCredentialResponse::deserialize(libp2p::as_bytes(content));
    ASSERT_TRUE(response.ok());
    const auto held = keeper_public.receive(member_.aci(), handler_.clock().redemption_day(), *response);
    ASSERT_TRUE(held.has_value());
    Request::Permissions permissions;
    permissions.set_share(zarnu_protocol::testing::text(member_.group.public_params().serialize()));
    permissions.set_presentation(
        zarnu_protocol::testing::text(keeper_public.present(filled(7), member_.group, *held).serialize()));
    EXPECT_EQ(error_of(exchange(pass_list(permissions))), "");
  }
}

// A presentation made on day d holds from keeper day d - 1 to d + 2.
TEST_F(CredentialTest, PresentationsHoldFromTheDayBeforeToTwoDaysAfter) {
  const auto permissions = this->permissions(member_);
  const std::uint64_t day = 86400;
  const std::pair<std::int64_t, bool> cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, true}, {3, false}};
  for (const auto& [shift, holds] : cases) {
    // The last second of the day before and the first of the day after
    // are the edges.
    for (const std::uint64_t at : {kStart - kStart % day + static_cast<std::uint64_t>(shift * 86400),
                                   kStart - kStart % day + static_cast<std::uint64_t>(shift * 86400) + day - 1}) {
      set_now(at);
      EXPECT_EQ(error_of(exchange(pass_list(permissions))), holds ? "" : "[E32206] verification failure")
          << "keeper day d" << (shift < 0 ? "" : "+") << shift;
    }
  }
}

TEST_F(CredentialTest, WhatAPresentationDoesNotProve) {
  const auto permissions = this->permissions(member_);
  const Member other(filled(2));
  Request::Permissions other_group = permissions;
  other_group.set_share(zarnu_protocol::testing::text(other.group.public_params().serialize()));
  Request::Permissions no_share = permissions;
  no_share.clear_share();
  Request::Permissions no_presentation = permissions;
  no_presentation.clear_presentation();
  Request::Permissions wrong_version = permissions;
  wrong_version.mutable_presentation()->at(0) = 0x01;
  // A process restart makes new keys.
  handler::Handler restarted(zarnu_ipfs::IpfsBuilder().build(), handler_.clock(), filled(0x55));
  struct Case {
    const char* name;
    Request::Permissions permissions;
    std::string error;
  };
  const Case cases[] = {
      {"another group's parameters", other_group, "[E32206] verification failure"},
      // The share is read first, whatever the presentation holds.
      {"no share", no_share, "[E32207] not enough bytes (need 33, got 0)"},
      {"no presentation", no_presentation, "[E32207] not enough bytes (need 357, got 0)"},
      {"presentation of another version", wrong_version, "[E32207] unknown version byte 1"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(exchange(pass_list(k.permissions))), k.error) << k.name;
  auto after_restart = run(restarted.check_permissions(permissions));
  ASSERT_FALSE(after_restart.ok());
  EXPECT_EQ(after_restart.error().text(), "[E32206] verification failure");
  // The share id is the group's identifier, whichever member shows it.
  auto sid = run(handler_.check_permissions(permissions));
  ASSERT_TRUE(sid.ok());
  EXPECT_EQ(*sid, member_.sid());
}

}  // namespace
}  // namespace zarnu_protocol::keeper::testing
