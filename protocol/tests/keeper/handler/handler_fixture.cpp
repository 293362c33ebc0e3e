/*
 * Runs requests through a keeper handler inside the test process, with the clock and the key seed
 * in the test's hands. A request goes through its wire form to the handler, and the reply comes
 * back the same way, with a failed result turned into an error response. Getting permissions
 * builds on that exchange: it fetches a credential as the member and makes a presentation from it.
 * Member rows can also be written straight to the store, and a text dump of the four keeper tables
 * lets a test compare them before and after. SetUp has to run first, because it makes those
 * tables.
 */
#include "protocol/tests/keeper/handler/handler_fixture.h"

#include <sodium.h>

#include "ipfs/src/ipfs.h"
#include "protocol/src/keeper/data/member.h"
#include "protocol/src/p2p/codec.h"
#include "protocol/src/types/keys.h"

namespace zarnu_protocol::keeper::testing {
namespace {

groupcred::Randomness random32() {
  groupcred::Randomness r;
  randombytes_buf(r.data(), r.size());
  return r;
}

// Protobuf's bytes fields are std::string in C++. Copying by range keeps zero bytes, which a C
// string would end at.
std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

Key32 filled(std::uint8_t byte) {
  Key32 k;
  k.fill(byte);
  return k;
}

std::string bytes_text(std::size_t size, char fill) { return std::string(size, fill); }

libp2p::PeerId fresh_peer() {
  return libp2p::PeerId::from_public_key(libp2p::Ed25519PrivateKey::generate().public_key());
}

// The group follows from the master key alone while the signing key is new each time, so two
// members with one master share a group but are different peers.
Member::Member(const Key32& master)
    : group(groupcred::GroupSecretParams::derive(groupcred::GroupMasterKey(master))),
      key(libp2p::Ed25519PrivateKey::generate()) {}

// This has to match how the handler derives the value from a peer id; otherwise a credential
// issued to this member would not be accepted in permissions().
groupcred::Aci Member::aci() const {
  groupcred::Aci aci;
  std::copy_n(key.public_bytes().begin(), aci.size(), aci.begin());
  return aci;
}

std::string Member::uid() const { return text(group.encrypt_aci(aci()).serialize()); }

// The clock's lambda shares ownership of the counter and reads it on each call, so a test can move
// the handler's time without rebuilding it. Members are initialised in declaration order, so seed_
// and now_ have to be declared before handler_.
HandlerTest::HandlerTest()
    : seed_(random32()),
      now_(std::make_shared<std::atomic<std::uint64_t>>(kStart)),
      handler_(zarnu_ipfs::IpfsBuilder().build(), handler::Clock([now = now_] { return now->load(); }), seed_),
      runtime_(std::make_unique<zarnu_common::Runtime>(2)) {}

void HandlerTest::SetUp() {
  StoreTest::SetUp();
  auto done = data::init();
  ASSERT_TRUE(done.ok()) << done.error().text();
}

Response HandlerTest::exchange(const Request& request, std::optional<libp2p::PeerId> peer) {
  // The handler gets the decoded copy, so it sees only what survives encoding.
  auto decoded = p2p::decode_request(p2p::encode(request));
  EXPECT_TRUE(decoded.ok());
  if (!decoded.ok()) return {};
  auto reply = run(handler_.new_request(peer ? *peer : fresh_peer(), std::move(*decoded)));
  Response response;
  if (reply.ok()) {
    response = std::move(*reply);
    // A handler reports a failure through its result; an error response returned as a success
    // fails the test.
    EXPECT_NE(response.content_case(), Response::kError) << "a handler answers errors as its error";
  } else {
    response.mutable_error()->set_desc(reply.error().text());
  }
  // What goes back must fit one message.
  auto frame = p2p::encode_frame(response);
  EXPECT_TRUE(frame.ok()) << frame.error().text;
  auto back = p2p::decode_response(p2p::encode(response));
  EXPECT_TRUE(back.ok());
  // If the reply cannot be decoded, the caller gets an empty response, which error_of() reads as
  // no error; the failed expectation above still marks the test.
  return back.ok() ? std::move(*back) : Response{};
}

std::string HandlerTest::error_of(const Response& response) {
  return response.content_case() == Response::kError ? response.error().desc() : "";
}

Request::Permissions HandlerTest::permissions(const Member& member) {
  Request request;
  request.mutable_credential();
  const auto reply = exchange(request, member.peer());
  EXPECT_EQ(reply.content_case(), Response::kCredential) << error_of(reply);
  const auto& content = reply.credential().content();
  auto response = groupcred::AuthCredentialResponse::deserialize(libp2p::as_bytes(content));
  EXPECT_TRUE(response.ok());
  Request::Permissions permissions;
  if (!response.ok()) return permissions;
  // The same seed gives the same key pair as the handler's, so the public half can be computed
  // here without asking for it.
  const auto keeper_public = groupcred::ServerSecretParams::generate(seed_).public_params();
  // The day comes from the handler's clock at this moment, so a test of expiry has to move the
  // time after this call.
  const auto credential = keeper_public.receive(member.aci(), handler_.clock().redemption_day(), *response);
  EXPECT_TRUE(credential.has_value());
  if (!credential) return permissions;
  permissions.set_share(text(member.group.public_params().serialize()));
  permissions.set_presentation(text(keeper_public.present(random32(), member.group, *credential).serialize()));
  return permissions;
}

// Writes the row without going through the handler, which makes the creator's share a kept one.
void HandlerTest::keep(const Member& creator) {
  const data::member::Member row{creator.sid(), types::UidCiphertext(creator.group.encrypt_aci(creator.aci())), 254};
  auto done = data::member::insert(row);
  ASSERT_TRUE(done.ok()) << done.error().text();
}

std::vector<std::string> HandlerTest::snapshot() {
  std::vector<std::string> out;
  auto c = raw();
  // Hex makes blobs comparable as text, and the order by id keeps the dump stable, so two equal
  // snapshots mean that these rows did not change.
  for (const char* select : {
           "SELECT 'event ' || id || ' ' || hex(sid) || ' ' || hex(sender) || ' ' || hex(content) || ' ' || action"
           " || ' ' || timestamp FROM keeper_event ORDER BY id",
           "SELECT 'invite ' || id || ' ' || hex(iid) || ' ' || hex(sid) || ' ' || expiration_time || ' ' ||"
           " max_requests || ' ' || amount_requests || ' ' || confirm || ' ' || hex(key) FROM keeper_invite ORDER BY "
           "id",
           "SELECT 'member ' || id || ' ' || hex(sid) || ' ' || hex(uid) || ' ' || role FROM keeper_member ORDER BY id",
           "SELECT 'pass ' || id || ' ' || hex(pid) || ' ' || hex(sid) || ' ' || hex(key) || ' ' || hex(content) ||"
           " ' ' || hex(verdict) FROM keeper_pass ORDER BY id",
       }) {
    auto rows = c.query_all(select, {}, [](zarnu_common::sqlite::Row& r) { return r.text(0); });
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    if (rows.ok()) out.insert(out.end(), rows->begin(), rows->end());
  }
  return out;
}

}  // namespace zarnu_protocol::keeper::testing
