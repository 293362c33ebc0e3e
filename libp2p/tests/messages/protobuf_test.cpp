/*
 * Checks the decoding and encoding of Protobuf messages against hand-written hex, with dynamic
 * messages over a schema built anew for each test. The fixture turns the schema text into
 * descriptors, makes empty messages from them, and reduces a decode to one string: the message in
 * text form, or the error. The decoding tests compare that string; the encoding tests decode first
 * and then compare the bytes written back.
 */
#include "libp2p/src/messages/protobuf.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libp2p/src/varint.h"
#include "libp2p/tests/test_util.h"

namespace libp2p::pb {
namespace {

using testing::H;

// A schema with every shape the walk handles: scalars of each wire type,
// strings, a recursive child, a packable list, a oneof, a group and a
// required field. Built at run time so that the project's own messages
// need not carry test-only shapes.
constexpr const char* kSchema = R"pb(
  name: "walk.proto"
  syntax: "proto2"
  message_type {
    name: "Node"
    field { name: "number" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "text" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "data" number: 3 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "child" number: 4 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".Node" }
    field { name: "values" number: 5 label: LABEL_REPEATED type: TYPE_UINT32 }
    field { name: "f32" number: 6 label: LABEL_OPTIONAL type: TYPE_FIXED32 }
    field { name: "f64" number: 7 label: LABEL_OPTIONAL type: TYPE_FIXED64 }
    field { name: "left" number: 8 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".Node" oneof_index: 0 }
    field { name: "right" number: 9 label: LABEL_OPTIONAL type: TYPE_UINT64 oneof_index: 0 }
    field { name: "pair" number: 10 label: LABEL_OPTIONAL type: TYPE_GROUP type_name: ".Node.Pair" }
    field { name: "flag" number: 12 label: LABEL_OPTIONAL type: TYPE_BOOL }
    nested_type {
      name: "Pair"
      field { name: "a" number: 11 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    }
    oneof_decl { name: "choice" }
  }
  message_type {
    name: "Strict"
    field { name: "must" number: 1 label: LABEL_REQUIRED type: TYPE_UINT64 }
  }
)pb";

class Walk : public ::testing::Test {
 protected:
  // The ASSERT macros work here but not in a constructor, and a failure keeps the test body from
  // running without its schema.
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kSchema, &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
  }

  // `type` has to be a message name in kSchema, which has no package; the lookup's result is used
  // as it comes. The caller owns the new message and must drop it before the fixture goes, because
  // it relies on factory_ and pool_.
  std::unique_ptr<google::protobuf::Message> make(const std::string& type) {
    const auto* descriptor = pool_.FindMessageTypeByName(type);
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(descriptor)->New());
  }

  // The decoded message in text form, or the error text.
  std::string read(const std::string& hex, const std::string& type = "Node") {
    auto message = make(type);
    auto done = decode(H(hex), *message);
    if (!done) return done.error().message();
    // A message with nothing set prints as an empty string, so an empty expected text means
    // success.
    return message->ShortDebugString();
  }

  // Wraps from the inside out: each pass puts 22, the key of child, and the byte length before
  // what is there. With depth 2, 0801 grows to 22020801 and then 220422020801. `innermost` must be
  // hex without spaces, as two characters are counted as one byte.
  static std::string nested(int depth, const std::string& innermost) {
    std::string out = innermost;
    for (int i = 0; i < depth; ++i) {
      const auto length = varint::encode(out.size() / 2);
      out = "22" + to_hex(length) + out;
    }
    return out;
  }

  // Declared before factory_, so destroyed after it: the factory's prototypes refer to the pool's
  // descriptors.
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
};

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

// Field names follow the error outwards, the innermost first and then each enclosing child. A
// fault in a top-level key or in an unknown field there has no name, because no known field was
// entered.
TEST_F(Walk, FaultsCarryTheirFieldsInnermostFirst) {
  struct Case {
    const char* what;
    const char* hex;
    const char* text;  // after kPrefix
  };
  // Keys and lengths may take five bytes, values ten, and the tenth can add only bit 63, so 02
  // there is refused. The key 8080808010 is 0x10 << 28 = 4294967296, one past 32 bits. In 22 02 08
  // the child's length runs past the input, an underflow; in 22 01 08 01 the input goes on, but
  // the child ends after 08, so the value lies outside it. Keys f801 to fc01 belong to field 31,
  // which the schema lacks.
  const Case cases[] = {
      {"value varint cut short", "08", "Node.number: invalid varint"},
      {"value varint of eleven bytes", "08 80808080808080808080 01", "Node.number: invalid varint"},
      {"tenth varint byte beyond bit 63", "08 ffffffffffffffffff 02", "Node.number: invalid varint"},
      {"key cut short", "80", "invalid varint"},
      {"key above 32 bits", "8080808010", "invalid key value: 4294967296"},
      {"key of six bytes", "888080808000 01", "invalid varint"},
      {"length of six bytes", "12 818080808000 61", "Node.text: invalid varint"},
      {"wire type 6", "0e", "invalid wire type value: 6"},
      {"wire type 7", "0f", "invalid wire type value: 7"},
      {"field number 0", "00", "invalid tag value: 0"},
      {"known field, wrong wire type", "0a 01 01", "Node.number: invalid wire type: LengthDelimited (expected Varint)"},
      {"string where a number belongs", "10 01", "Node.text: invalid wire type: Varint (expected LengthDelimited)"},
      {"string longer than the buffer", "12 05 61", "Node.text: buffer underflow"},
      {"string not UTF-8", "12 01 ff", "Node.text: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in a string", "12 03 eda080", "Node.text: invalid string value: data is not UTF-8 encoded"},
      {"fixed32 cut short", "35 000000", "Node.f32: buffer underflow"},
      {"fixed64 cut short", "39 00000000000000", "Node.f64: buffer underflow"},
      {"nested length past the buffer", "22 02 08", "Node.child: buffer underflow"},
      {"nested field past its message", "22 01 08 01", "Node.child: delimited length exceeded"},
      {"nested message past its parent", "22 02 22 02 08 01", "Node.child: delimited length exceeded"},
      {"fault three levels down", "22 05 22 03 12 01 ff",
       "Node.text: Node.child: Node.child: invalid string value: data is not UTF-8 encoded"},
      {"oneof member named by its oneof", "42 01 ff", "Node.choice: invalid varint"},
      {"packed list cut short", "2a 01 80", "Node.values: invalid varint"},
      {"packed element past the list", "2a 01 80 01", "Node.values: delimited length exceeded"},
      {"group closed by another tag", "53 58 01 5c", "Node.pair: unexpected end group tag"},
      {"unknown varint cut short", "f801", "invalid varint"},
      {"unknown bytes past the buffer", "fa01 05 00", "buffer underflow"},
      {"unknown fixed64 cut short", "f901 00", "buffer underflow"},
      {"end group without a start", "fc01", "unexpected end group tag"},
      {"end group of a known field", "0c", "Node.number: invalid wire type: EndGroup (expected Varint)"},
      {"unknown group never closed", "fb01 08 01", "invalid varint"},
      {"unknown group closed by another tag", "fb01 8402", "unexpected end group tag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.hex), std::string(kPrefix) + c.text) << c.what;
  }
}

TEST_F(Walk, NestingStopsAfterAHundredLevels) {
  // Messages: a hundred children below the root are fine, the next is not.
  EXPECT_EQ(read(nested(100, "0801")).rfind("child {", 0), 0u);
  const std::string deep = read(nested(101, "0801"));
  EXPECT_EQ(deep.rfind(std::string(kPrefix) + "Node.child: Node.child: ", 0), 0u) << deep;
  EXPECT_TRUE(deep.ends_with("recursion limit reached")) << deep;

  // Skipped groups: the same depth, and libprotobuf, which builds the
  // message after the walk, follows.
  auto groups = [](int depth) {
    // fb01 opens a group of field 31 and fc01 closes it. The schema has no such field, so the walk
    // follows the nesting only to skip it, and success leaves an empty message.
    std::string hex;
    for (int i = 0; i < depth; ++i) hex += "fb01";
    for (int i = 0; i < depth; ++i) hex += "fc01";
    return hex;
  };
  EXPECT_EQ(read(groups(100)), "");
  EXPECT_EQ(read(groups(101)), std::string(kPrefix) + "recursion limit reached");
}

TEST_F(Walk, MergesRepeatsAndDropsUnknownFields) {
  struct Case {
    const char* what;
    const char* hex;
    const char* text;
  };
  // The text form lists fields by number, whatever their order in the input. 8180808010 is 2^32 +
  // 1, of which a uint32 keeps 1. Setting right clears left, the oneof's other member, while a
  // second left is merged into the first. The 08 01 inside the unknown group is skipped with it,
  // so number comes from the 08 02 after the group's end.
  const Case cases[] = {
      {"empty input", "", ""},
      {"fields in any order", "12 0161 08 07", "number: 7 text: \"a\""},
      {"last scalar wins", "08 01 08 02", "number: 2"},
      {"nested messages merge", "22 02 0801 22 03 120161", "child { number: 1 text: \"a\" }"},
      {"lists append, packed or not", "28 01 2a 02 0203 28 04", "values: 1 values: 2 values: 3 values: 4"},
      {"uint32 keeps the low 32 bits", "28 8180808010", "values: 1"},
      {"bool reads any non-zero varint", "60 05", "flag: true"},
      {"oneof member of another kind replaces", "42 02 0801 48 09", "right: 9"},
      {"oneof member of the same kind merges", "42 02 0801 42 03 120161", "left { number: 1 text: \"a\" }"},
      {"ten-byte varint with bit 63", "08 80808080808080808001", "number: 9223372036854775808"},
      {"keys and lengths of five bytes", "8880808000 01 12 8180808000 61", "number: 1 text: \"a\""},
      {"unknown fields skipped at every level", "f801 05 22 07 fa01 02 0000 0801 f501 00000000 08 03",
       "number: 3 child { number: 1 }"},
      {"unknown groups skipped", "fb01 08 01 fb01 fc01 fc01 08 02", "number: 2"},
      {"group field", "53 58 2a 54", "Pair { a: 42 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.hex), c.text) << c.what;
  }

  // Nothing unknown survives into a re-encoding.
  auto message = make("Node");
  // libprotobuf by itself keeps unknown fields and writes them back; here field 31 on both sides
  // of number must be gone.
  ASSERT_TRUE(decode(H("f801 05 08 03 fa01 01 00"), *message).ok());
  EXPECT_EQ(to_hex(encode(*message)), "0803");
}

TEST_F(Walk, RequiredFieldsMustBePresent) {
  EXPECT_EQ(read("", "Strict"), std::string(kPrefix) + "missing required fields: must");
  // Presence counts, not value: a zero that was sent satisfies the requirement.
  EXPECT_EQ(read("08 00", "Strict"), "must: 0");
}

TEST_F(Walk, EncodesAtExactSizeWithOrWithoutLengthPrefix) {
  auto message = make("Node");
  ASSERT_TRUE(decode(H("12 0161 08 ac02"), *message).ok());
  EXPECT_EQ(to_hex(encode(*message)), "08ac02120161");
  EXPECT_EQ(to_hex(encode_length_prefixed(*message)), "0608ac02120161");

  auto empty = make("Node");
  EXPECT_TRUE(encode(*empty).empty());
  EXPECT_EQ(to_hex(encode_length_prefixed(*empty)), "00");

  // A length of 300 takes two prefix bytes.
  auto big = make("Node");
  // a902 is 297, so the field takes 1 + 2 + 297 = 300 bytes, and the prefix ac02 makes 302. The
  // filler byte aa would not pass as UTF-8, which does not matter in data, a bytes field.
  ASSERT_TRUE(decode(H("1a a902" + std::string(297 * 2, 'a')), *big).ok());
  const Bytes framed = encode_length_prefixed(*big);
  EXPECT_EQ(to_hex(BytesView(framed).first(4)), "ac021aa9");
  EXPECT_EQ(framed.size(), 302u);
}

}  // namespace
}  // namespace libp2p::pb
