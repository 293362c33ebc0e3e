/*
 * Pins the protobuf wire form of Request and Response, their debug text and the texts of decode
 * errors. Tables pair hex strings with expected results: encode must give exactly those bytes, and
 * decode_request or decode_response must turn bytes into the expected debug form or error message.
 * Decoded messages are compared through debug_form, so the test of the debug forms underpins the
 * others. The last test builds its input in code, to find the exact depth at which nesting is
 * refused.
 */
#include "protocol/src/p2p/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "libp2p/src/varint.h"
#include "protocol/tests/test_util.h"

namespace zarnu_protocol::p2p {
namespace {

using testing::H;
using testing::hex;

// Assigning the result marks the permissions as present even when both strings are empty, and that
// presence shows on the wire as 0a 00.
Request::Permissions permissions(const std::string& share, const std::string& presentation) {
  Request::Permissions p;
  p.set_share(share);
  p.set_presentation(presentation);
  return p;
}

Request full_pull() {
  Request r;
  auto* pull = r.mutable_pull();
  *pull->mutable_permissions() = permissions("\x01\x02\x03", "\x04\x05");
  pull->set_action(2);
  pull->set_timestamp(300);
  pull->set_batch(1);
  return r;
}

// The decoded request or response in debug form, or the error text.
std::string read_request(const std::string& bytes) {
  auto r = decode_request(H(bytes));
  return r.ok() ? debug_form(*r) : r.error().message();
}
// Kept apart from read_request because the same bytes mean different things in the two messages:
// field 10 is Pull in a request but Push in a response, where Pull is field 11.
std::string read_response(const std::string& bytes) {
  auto r = decode_response(H(bytes));
  return r.ok() ? debug_form(*r) : r.error().message();
}

TEST(WireMessages, EncodeToTheirBytesAndReadBack) {
  struct RequestCase {
    const char* what;
    Request message;
    const char* hex;
  };
  Request credential;
  // Selects the kind without setting anything in it; the kind alone must survive the round trip.
  credential.mutable_credential();
  Request pass_info;
  *pass_info.mutable_pass_info()->mutable_permissions() = permissions("", "");
  Request bare_pass_info;
  bare_pass_info.mutable_pass_info();
  Request pull_action;
  *pull_action.mutable_pull()->mutable_permissions() = permissions("", "");
  // Timestamp and batch stay zero and so are left out of the bytes, while the empty permissions
  // are written.
  pull_action.mutable_pull()->set_action(2);

  const RequestCase requests[] = {
      {"no content", Request{}, ""},
      {"Credential", credential, "0a00"},
      {"PassInfo with empty permissions", pass_info, "2202 0a00"},
      {"PassInfo without permissions", bare_pass_info, "2200"},
      {"Pull with only permissions and action", pull_action, "5204 0a00 1002"},
      {"Pull in full", full_pull(), "5212 0a09 0a03010203 12020405 1002 18ac02 2001"},
  };
  for (const auto& c : requests) {
    const Bytes bytes = encode(c.message);
    // The expected text goes through H and hex to drop the spaces that group its fields, which
    // leaves both sides in the same notation.
    EXPECT_EQ(hex(bytes), hex(H(c.hex))) << c.what;
    auto back = decode_request(bytes);
    ASSERT_TRUE(back.ok()) << c.what;
    EXPECT_EQ(debug_form(*back), debug_form(c.message)) << c.what;
  }
  // 18 bytes inside the Pull (0x12) plus its tag and length.
  EXPECT_EQ(encode(full_pull()).size(), 20u);

  struct ResponseCase {
    const char* what;
    Response message;
    const char* hex;
  };
  Response accept, reject, push, error, pull;
  accept.mutable_pass_accept();
  reject.mutable_pass_reject();
  push.mutable_push();
  error.mutable_error();
  auto* event = pull.mutable_pull()->add_events();
  event->set_sender("ab");
  event->set_content("\x09");
  // 301 is ad 02 (45 + 2 * 128). The event takes 4 + 3 + 3 = 10 bytes (0a), and with its own tag
  // and length the Pull holds 12 (0c).
  event->set_timestamp(301);

  const ResponseCase responses[] = {
      {"no content", Response{}, ""},           {"PassAccept", accept, "3a00"},
      {"PassReject", reject, "4200"},           {"Push", push, "5200"},
      {"Error with empty desc", error, "0a00"}, {"Pull with one event", pull, "5a0c 0a0a 0a026162 120109 18ad02"},
  };
  for (const auto& c : responses) {
    const Bytes bytes = encode(c.message);
    EXPECT_EQ(hex(bytes), hex(H(c.hex))) << c.what;
    auto back = decode_response(bytes);
    ASSERT_TRUE(back.ok()) << c.what;
    EXPECT_EQ(debug_form(*back), debug_form(c.message)) << c.what;
  }
}

// Bytes print as lists of numbers and strings in quotes with escapes. Unset messages print as
// None, zero scalars are still shown, and a message without fields prints as its bare name.
TEST(WireMessages, DebugForms) {
  Request push;
  auto* event = push.mutable_push()->add_events();
  event->set_sender("a\"b\n");
  // The length is given because the content starts with a zero byte, where a plain literal would
  // end.
  event->set_content(std::string("\x00\xff", 2));
  event->set_action(2);

  Response error;
  error.mutable_error()->set_desc("[E32206] pass not found");
  Response list;
  auto* pass = list.mutable_pass_list()->add_pass();
  pass->set_id("\x01");
  pass->set_content("\x02\x03");
  Response accept;
  accept.mutable_pass_accept();

  EXPECT_EQ(debug_form(full_pull()),
            "Request { content: Some(Pull(Pull { permissions: Some(Permissions { share: [1, 2, 3], presentation: [4, "
            "5] }), action: 2, timestamp: 300, batch: 1 })) }");
  EXPECT_EQ(debug_form(full_pull().pull()),
            "Pull { permissions: Some(Permissions { share: [1, 2, 3], presentation: [4, 5] }), action: 2, timestamp: "
            "300, batch: 1 }");
  EXPECT_EQ(
      debug_form(push),
      "Request { content: Some(Push(Push { permissions: None, events: [Event { sender: \"a\\\"b\\n\", content: [0, "
      "255], action: 2 }] })) }");
  EXPECT_EQ(debug_form(Request::Credential{}), "Credential");
  EXPECT_EQ(debug_form(error), "Response { content: Some(Error(Error { desc: \"[E32206] pass not found\" })) }");
  EXPECT_EQ(
      debug_form(list),
      "Response { content: Some(PassList(PassList { pass: [PassInfo { id: [1], key: [], content: [2, 3] }] })) }");
  EXPECT_EQ(debug_form(accept), "Response { content: Some(PassAccept(PassAccept)) }");
  EXPECT_EQ(debug_form(Response{}), "Response { content: None }");
}

TEST(WireMessages, DecodingSkipsUnknownFieldsAndMergesRepeats) {
  struct Case {
    const char* what;
    const char* hex;
    const char* debug;
  };
  // An unknown field is skipped by its wire type, at the top or nested, and leaves a kind already
  // read in place. fb 01 and fc 01 are the start and end of a group with number 31. A repeat of
  // the same kind merges field by field, while a different kind discards the earlier one. The
  // batch keeps only its low 32 bits: 81 80 80 80 10 is 2^32 + 1 and reads as 1.
  const Case cases[] = {
      {"zero bytes", "", "Request { content: None }"},
      {"content tag beyond the ten kinds", "6200", "Request { content: None }"},
      {"content tag beyond, after a known one", "0a00 6200", "Request { content: Some(Credential(Credential)) }"},
      {"unknown field inside a pushed event", "4a0a 1208 0a0161 4801 120101",
       "Request { content: Some(Push(Push { permissions: None, events: [Event { sender: \"a\", content: [1], action: "
       "0 }] })) }"},
      {"unknown group inside Pull", "5208 fb01 0801 fc01 1002",
       "Request { content: Some(Pull(Pull { permissions: None, action: 2, timestamp: 0, batch: 0 })) }"},
      {"fields in any order", "5204 1002 0a00",
       "Request { content: Some(Pull(Pull { permissions: Some(Permissions { share: [], presentation: [] }), action: 2, "
       "timestamp: 0, batch: 0 })) }"},
      {"confirm of 5 is true", "1202 2005",
       "Request { content: Some(Invite(Invite { permissions: None, expiration_time: 0, max_requests: 0, confirm: true, "
       "key: [] })) }"},
      {"batch of 2^32 + 1 is 1", "5206 208180808010",
       "Request { content: Some(Pull(Pull { permissions: None, action: 0, timestamp: 0, batch: 1 })) }"},
      {"the same kind twice merges", "5202 1002 5202 1803",
       "Request { content: Some(Pull(Pull { permissions: None, action: 2, timestamp: 3, batch: 0 })) }"},
      {"another kind replaces", "5202 1002 0a00", "Request { content: Some(Credential(Credential)) }"},
      {"permissions twice merge", "520a 0a03 0a0101 0a03 120102",
       "Request { content: Some(Pull(Pull { permissions: Some(Permissions { share: [1], presentation: [2] }), action: "
       "0, timestamp: 0, batch: 0 })) }"},
      {"events append", "4a0a 1203 0a0161 1203 0a0162",
       "Request { content: Some(Push(Push { permissions: None, events: [Event { sender: \"a\", content: [], action: 0 "
       "}, Event { sender: \"b\", content: [], action: 0 }] })) }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_request(c.hex), c.debug) << c.what;
  }
  // The unknown field (72 is field 14, length-delimited) comes first here, and the known kind
  // after it must still be found.
  EXPECT_EQ(read_response("7200 3a00"), "Response { content: Some(PassAccept(PassAccept)) }");
}

TEST(WireMessages, DecodeFaultsNameTheirFields) {
  struct Case {
    const char* what;
    const char* hex;
    const char* text;  // after "failed to decode Protobuf message: "
  };
  // The path in an error runs from the innermost field outwards, and a fault in a top-level key
  // has none. The two nested lengths differ in what they overrun: 12 05 asks for five bytes where
  // the buffer has three left, while 12 03 fits the buffer but passes the end of its two-byte
  // Push. The key 80 80 80 80 10 is 16 * 2^28 = 4294967296, one more than 32 bits can hold.
  const Case requests[] = {
      {"wrong wire type in a kind", "5202 0801",
       "Pull.permissions: Request.content: invalid wire type: Varint (expected LengthDelimited)"},
      {"wrong wire type for the kind", "5001", "Request.content: invalid wire type: Varint (expected LengthDelimited)"},
      {"truncated kind", "5205 1002", "Request.content: buffer underflow"},
      {"truncated length", "52", "Request.content: invalid varint"},
      {"truncated scalar", "5201 10", "Pull.action: Request.content: invalid varint"},
      {"nested length past the buffer", "4a03 1205 0a0161", "Push.events: Request.content: buffer underflow"},
      {"nested message past its parent", "4a02 1203 0a0161", "Request.content: delimited length exceeded"},
      {"varint of eleven bytes", "520c 10 ffffffffffffffffffff 01", "Pull.action: Request.content: invalid varint"},
      {"sender not UTF-8", "4a05 1203 0a01ff",
       "Event.sender: Push.events: Request.content: invalid string value: data is not UTF-8 encoded"},
      {"field number 0", "5201 00", "Request.content: invalid tag value: 0"},
      {"wire type 7", "0f", "invalid wire type value: 7"},
      {"key beyond 32 bits", "8080808010", "invalid key value: 4294967296"},
      {"end group without a start", "6c", "unexpected end group tag"},
  };
  for (const auto& c : requests) {
    EXPECT_EQ(read_request(c.hex), std::string("failed to decode Protobuf message: ") + c.text) << c.what;
  }
  EXPECT_EQ(read_response("0a03 0a01ff"),
            "failed to decode Protobuf message: Error.desc: Response.content: invalid string value: data is not UTF-8 "
            "encoded");
  // c3 begins a two-byte UTF-8 character whose second byte is absent, so a string cut inside a
  // character is refused too.
  EXPECT_EQ(
      read_response("5a05 0a03 0a01c3"),
      "failed to decode Protobuf message: Event.sender: Pull.events: Response.content: invalid string value: data "
      "is not UTF-8 encoded");
}

TEST(WireMessages, NestingCountsFromTheTopMessage) {
  // Opens that many groups inside one another and then closes them all. The groups are unknown
  // fields, so at an allowed depth they leave no trace in the result; skipping them still counts
  // towards the limit.
  auto groups = [](int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += "fb01";
    for (int i = 0; i < depth; ++i) out += "fc01";
    return out;
  };
  EXPECT_EQ(read_request(groups(100)), "Request { content: None }");
  // One level past the limit of 100. The groups add no names to the path, so the text has none
  // here.
  EXPECT_EQ(read_request(groups(101)), "failed to decode Protobuf message: recursion limit reached");

  // A pushed event is two levels down already, so fewer groups fit in it.
  auto wrapped = [](const std::string& key, const std::string& inner) {
    // The inner text is hex, two characters to a byte, so half its size is the length to encode.
    // For 98 groups that is 392 bytes, which takes a two-byte varint.
    return key + hex(libp2p::varint::encode(inner.size() / 2)) + inner;
  };
  // 4a is the Push kind of a request and 12 an event inside it. These use two of the 100 levels: 2
  // + 98 is still accepted, 2 + 99 is not.
  auto in_event = [&](int depth) { return wrapped("4a", wrapped("12", groups(depth))); };
  EXPECT_EQ(read_request(in_event(98)),
            "Request { content: Some(Push(Push { permissions: None, events: [Event { sender: \"\", content: [], "
            "action: 0 }] })) }");
  EXPECT_EQ(read_request(in_event(99)),
            "failed to decode Protobuf message: Push.events: Request.content: recursion limit reached");
}

}  // namespace
}  // namespace zarnu_protocol::p2p
