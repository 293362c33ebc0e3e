/*
 * Compares the client's Protobuf messages with literal hex in both directions, and checks the
 * exact text of decoding faults. Invite codes add a second layer, base58 over the encoded Invite,
 * and the type of the error tells which layer refused the input. Encoding is more lenient than
 * decoding: an Event without content can be written but is not read back.
 */
#include "protocol/src/client/messages/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/tests/test_util.h"

namespace zarnu_protocol::client::messages {
namespace {

using testing::H;
using testing::hex;

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

// cid and size are set to their default values, which the encoder leaves out, so the encoding test
// can show their absence and the decoding test their return as defaults.
Change change() {
  Change c;
  c.set_path("/p/a");
  c.set_vid("AbCd1234");
  c.set_cid("");
  c.set_key(std::string(32, '\x11'));
  c.set_size(0);
  c.set_uid(std::string(16, '\x22'));
  c.set_timestamp(1700000000);
  return c;
}

TEST(ClientMessages, EncodeToTheirBytes) {
  Distribution distribution;
  distribution.set_sender("a");
  distribution.set_message("\x01");

  Event event;
  *event.mutable_change() = change();
  Event empty_change;
  // Calling the mutable accessor is enough to mark the sub-message as present. It is then written
  // with length 0 ("0a00"), unlike an Event that was never touched, which gives no bytes.
  empty_change.mutable_change();

  Invite invite;
  invite.set_identity("k51");
  invite.set_id("\x07");
  invite.set_key("\x08");

  PassContent pass;
  pass.set_uid("\x05");
  pass.mutable_first_distr();

  Verdict verdict;
  verdict.set_master("\x09");
  *verdict.mutable_first_distr() = distribution;

  MyDistribution mine;
  mine.set_sender("s");
  mine.set_distr_id("\x0a");
  mine.set_sender_key("\x0b");

  struct Case {
    const char* what;
    // The Event{} and Invite{} temporaries in the table bind to this reference and live as long as
    // cases, because brace initialisation of an aggregate extends their lifetime.
    const google::protobuf::MessageLite& message;
    std::string hex;
  };
  // In the Change row, 0x4a is the length of the inner message: 6 bytes of path, 10 of vid, 34 of
  // key, 18 of uid and 6 of timestamp make 74, tags and lengths included.
  const Case cases[] = {
      {"Distribution", distribution, "0a0161 120101"},
      // No field 3 (empty cid) and no field 5 (size 0).
      {"Change without cid and size", event,
       "0a4a 0a042f702f61 12084162436431323334 2220" + std::string(64, '1') + " 3210" + std::string(32, '2') +
           " 3880e2cfaa06"},
      {"Event with an empty Change", empty_change, "0a00"},
      {"Event without content", Event{}, ""},
      {"Invite without share name", invite, "0a036b3531 120107 220108"},
      {"Invite with every field empty", Invite{}, ""},
      {"PassContent with an empty first distribution", pass, "0a0105 2200"},
      {"Verdict", verdict, "0a0109 1206 0a0161120101"},
      {"MyDistribution", mine, "0a0173 12010a 1a010b"},
  };
  for (const auto& c : cases) {
    // The expected text goes through H and back to hex, which removes the spaces that group the
    // fields.
    EXPECT_EQ(hex(encode(c.message)), hex(H(c.hex))) << c.what;
  }
}

TEST(ClientMessages, DecodeBack) {
  auto event = decode_event(encode([] {
    Event e;
    *e.mutable_change() = change();
    return e;
  }()));
  ASSERT_TRUE(event.ok());
  // Neither cid nor size was on the wire, so both come back as defaults and not as faults.
  EXPECT_EQ(event->change().cid(), "");
  EXPECT_EQ(event->change().size(), 0u);
  EXPECT_EQ(event->change().timestamp(), 1700000000u);
  EXPECT_EQ(event->change().key(), std::string(32, '\x11'));

  // An extra field the message does not define is skipped.
  auto distribution = decode_distribution(H("0a0161 4801 120101 4a00"));
  ASSERT_TRUE(distribution.ok());
  // The input held field 9 twice, as a varint (4801) and as an empty length-delimited value
  // (4a00). Encoding again gives neither: unknown fields are dropped, not carried along.
  EXPECT_EQ(hex(encode(*distribution)), "0a0161120101");

  // Field 4 comes before field 2 here; the order on the wire does not matter.
  auto pass = decode_pass_content(H("0a0105 2200 1201 62"));
  ASSERT_TRUE(pass.ok());
  EXPECT_TRUE(pass->has_first_distr());
  EXPECT_EQ(pass->name(), "b");

  auto mine = decode_my_distribution(H("0a0173 12010a 1a010b"));
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->sender_key(), "\x0b");

  auto invite = decode_invite(H("0a036b3531 120107 220108"));
  ASSERT_TRUE(invite.ok());
  EXPECT_EQ(invite->share_name(), "");
}

// The error text of a decoding that should fail.
template <typename R>
std::string fault(const R& result) {
  // A decoding that succeeds gives a text that matches no expected fault, so the table reports it
  // as a plain mismatch.
  return result.ok() ? "(decoded)" : result.error().message();
}

TEST(ClientMessages, DecodeFaults) {
  // Nested faults name the innermost field first, then the one around it: "Change.key:
  // Event.content:". Some inputs sit right at a limit: the overlong size has ten ff bytes and an
  // 01, 11 bytes where a varint may have 10, and 0x16 is field 2 with wire type 6.
  const struct {
    const char* what;
    std::string text;
    const char* expected;  // after kPrefix
  } cases[] = {
      {"key of a Change as a varint", fault(decode_event(H("0a02 2001"))),
       "Change.key: Event.content: invalid wire type: Varint (expected LengthDelimited)"},
      {"Event without its change", fault(decode_event({})), "Event.content: field is absent"},
      {"Verdict without its first distribution", fault(decode_verdict(H("0a0109"))),
       "Verdict.first_distr: field is absent"},
      {"sender of a first distribution not UTF-8", fault(decode_verdict(H("1203 0a01ff"))),
       "Distribution.sender: Verdict.first_distr: invalid string value: data is not UTF-8 encoded"},
      {"name of a pass cut short", fault(decode_pass_content(H("1205 61"))), "PassContent.name: buffer underflow"},
      {"size of a change overlong", fault(decode_event(H("0a0c 28ffffffffffffffffffff01"))),
       "Change.size: Event.content: invalid varint"},
      {"wire type 6", fault(decode_my_distribution(H("16"))), "invalid wire type value: 6"},
      {"identity of an invite not UTF-8", fault(decode_invite(H("0a02c328"))),
       "Invite.identity: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, std::string(kPrefix) + c.expected) << c.what;
  }
}

TEST(ClientMessages, InviteCodes) {
  Invite invite;
  invite.set_identity("k51qzi5uqu5dg");
  invite.set_id(std::string(32, '\x01'));
  invite.set_share_name("photos");
  invite.set_key(std::string(32, '\x02'));
  const std::string code = invite_code(invite);
  // The code is plain base58 of the message, with no prefix or checksum added.
  EXPECT_EQ(code, libp2p::base58::encode(encode(invite)));
  auto back = read_invite_code(code);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->share_name(), "photos");
  EXPECT_EQ(back->key(), std::string(32, '\x02'));

  // The empty Invite is zero bytes, so its code is the empty text.
  EXPECT_EQ(invite_code(Invite{}), "");
  auto empty = read_invite_code("");
  // Unlike an Event, an Invite has no field that must be present, so zero bytes decode.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->key(), "");

  auto not_base58 = read_invite_code("0abc");
  ASSERT_FALSE(not_base58.ok());
  ASSERT_TRUE(std::holds_alternative<libp2p::base58::Error>(not_base58.error()));
  EXPECT_EQ(std::get<libp2p::base58::Error>(not_base58.error()).message(),
            "provided string contained invalid character '0' at byte 0");

  // 0xff has its continuation bit set and nothing follows, so the base58 layer passes and the
  // message layer fails on the first tag.
  auto not_invite = read_invite_code(libp2p::base58::encode(H("ff")));
  ASSERT_FALSE(not_invite.ok());
  ASSERT_TRUE(std::holds_alternative<DecodeError>(not_invite.error()));
  EXPECT_EQ(std::get<DecodeError>(not_invite.error()).message(), std::string(kPrefix) + "invalid varint");
}

TEST(ClientMessages, InviteCodesPastTheBoundAreNotDecoded) {
  // 4,096 "1"s are 4,096 zero bytes: decoded, and refused as no Invite.
  auto at_bound = read_invite_code(std::string(kLongestInviteCode, '1'));
  ASSERT_FALSE(at_bound.ok());
  // A DecodeError, not a base58 error, shows that a code of exactly kLongestInviteCode characters
  // got past the length check.
  EXPECT_TRUE(std::holds_alternative<DecodeError>(at_bound.error()));

  // One more character, even a bad one at its start, is refused by length.
  for (const auto& code : {std::string(kLongestInviteCode + 1, '1'), "0" + std::string(kLongestInviteCode, '1')}) {
    auto past = read_invite_code(code);
    ASSERT_FALSE(past.ok());
    ASSERT_TRUE(std::holds_alternative<libp2p::base58::Error>(past.error()));
    EXPECT_EQ(std::get<libp2p::base58::Error>(past.error()).message(),
              "provided string of 4097 characters is longer than the 4096 decoded");
  }
}

}  // namespace
}  // namespace zarnu_protocol::client::messages
