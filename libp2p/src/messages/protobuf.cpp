/*
 * Decodes and encodes protobuf messages, with decoding done in two passes. A walker first checks
 * the raw bytes against the message descriptor, so that a failure carries a precise description
 * and the path of fields that led to it. Only bytes that pass are given to libprotobuf, after
 * which unknown fields are dropped and required ones checked. The walker's methods share one read
 * position that moves forward only, while a depth budget passed down through the calls limits
 * nesting.
 */
#include "libp2p/src/messages/protobuf.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

#include "libp2p/src/text_rules.h"
#include "libp2p/src/varint.h"

namespace libp2p::pb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The numbers are those in the low three bits of a key, which lets a checked number be cast
// straight to this type.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view name_of(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// Gives the wire type of a single element, even for a field declared packed. The default covers
// the integers sent as varints, booleans and enums.
WireType wire_type_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return WireType::SixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return WireType::ThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return WireType::LengthDelimited;
    case FieldDescriptor::TYPE_GROUP: return WireType::StartGroup;
    default: return WireType::Varint;
  }
}

// A oneof member is reported under its oneof, which is what the message
// declares as one field; proto3 `optional` fields sit in synthetic oneofs
// and keep their own name.
const std::string& member_name(const FieldDescriptor& field) {
  const auto* oneof = field.real_containing_oneof();
  return oneof != nullptr ? oneof->name() : field.name();
}

using Fault = std::optional<DecodeError>;

// Starts with an empty field path; message() adds one entry per level as the fault travels
// outward.
Fault fault(std::string description) { return DecodeError{std::move(description), {}}; }

// Walks an encoded message against its descriptor without building it.
// Every read is bounded by the end of the whole buffer; a nested message
// whose fields run past its own length is caught when it ends.
class Walker {
 public:
  explicit Walker(BytesView bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // The fields of one message up to `limit`, or, for a group, up to the
  // end-group key of `group_tag`.
  Fault message(const Descriptor& type, const std::uint8_t* limit, int budget, std::optional<std::uint32_t> group_tag) {
    // Inside a group the limit is null and not consulted: only the matching end-group key ends the
    // loop. If the buffer runs out first, reading the next key fails.
    while (group_tag || at_ < limit) {
      std::uint32_t tag = 0;
      WireType wire = WireType::Varint;
      if (auto f = key(tag, wire)) return f;
      if (group_tag && wire == WireType::EndGroup) {
        if (tag != *group_tag) return fault("unexpected end group tag");
        return {};
      }
      // A key fits in 32 bits and loses three to the wire type, so the field number stays below
      // 2^29 and fits an int.
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(tag));
      if (field == nullptr) {
        if (auto f = skip(wire, tag, budget)) return f;
        continue;
      }
      if (auto f = value(*field, wire, budget)) {
        // Runs while the recursion unwinds, so the innermost field comes first in the path and the
        // outermost last.
        f->fields.emplace_back(type.name(), member_name(*field));
        return f;
      }
    }
    // The loop stops at or past the limit. A nested message of declared length 2 that holds a
    // one-byte key and a fixed32 ends three bytes too far and is refused here.
    if (at_ != limit) return fault("delimited length exceeded");
    return {};
  }

 private:
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

  // Values take up to ten bytes. Keys and lengths are 32-bit varints and
  // take at most five: libprotobuf refuses longer ones, however small their
  // value.
  Fault varint(std::uint64_t& out, int max_bytes = 10) {
    std::uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (at_ == end_) return fault("invalid varint");
      const std::uint8_t b = *at_++;
      // The tenth byte holds bit 63 only.
      if (i == 9 && b > 1) return fault("invalid varint");
      // Seven bits per byte, lowest first: AC 02 gives 0x2c + (2 << 7) = 44 + 256 = 300.
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        out = value;
        return {};
      }
    }
    return fault("invalid varint");
  }

  Fault key(std::uint32_t& tag, WireType& wire) {
    std::uint64_t k = 0;
    if (auto f = varint(k, 5)) return f;
    // Five bytes can carry 35 bits, so the value may still exceed 32. A key of 0x12 splits into
    // field 2 and wire type 2.
    if (k > UINT32_MAX) return fault("invalid key value: " + std::to_string(k));
    const std::uint64_t type = k & 7;
    if (type > 5) return fault("invalid wire type value: " + std::to_string(type));
    tag = static_cast<std::uint32_t>(k >> 3);
    if (tag == 0) return fault("invalid tag value: 0");
    wire = static_cast<WireType>(type);
    return {};
  }

  Fault take(std::uint64_t n) {
    // Compared before moving, so the position cannot pass the end of the buffer.
    if (n > remaining()) return fault("buffer underflow");
    at_ += n;
    return {};
  }

  Fault scalar(WireType wire) {
    std::uint64_t ignored = 0;
    switch (wire) {
      case WireType::Varint: return varint(ignored);
      case WireType::SixtyFourBit: return take(8);
      case WireType::ThirtyTwoBit: return take(4);
      default: return fault("invalid wire type value: " + std::to_string(static_cast<int>(wire)));
    }
  }

  Fault value(const FieldDescriptor& field, WireType wire, int budget) {
    const WireType expected = wire_type_of(field);
    if (wire != expected) {
      // Repeated numbers may come packed as well as one by one.
      if (wire == WireType::LengthDelimited && field.is_packable()) return packed(expected);
      return fault("invalid wire type: " + std::string(name_of(wire)) + " (expected " + std::string(name_of(expected)) +
                   ")");
    }
    if (expected == WireType::StartGroup) {
      if (budget == 0) return fault("recursion limit reached");
      // The group's own field number is what its end key must repeat.
      return message(*field.message_type(), nullptr, budget - 1, static_cast<std::uint32_t>(field.number()));
    }
    if (expected != WireType::LengthDelimited) return scalar(expected);

    const bool nested = field.type() == FieldDescriptor::TYPE_MESSAGE;
    if (nested && budget == 0) return fault("recursion limit reached");
    std::uint64_t length = 0;
    if (auto f = varint(length, 5)) return f;
    // Checks against the whole buffer, not the enclosing message. A length that fits the former
    // but overruns the latter is caught when the enclosing message compares its position with its
    // limit.
    if (length > remaining()) return fault("buffer underflow");
    if (nested) return message(*field.message_type(), at_ + length, budget - 1, std::nullopt);
    const BytesView content(at_, static_cast<std::size_t>(length));
    at_ += length;
    if (field.type() == FieldDescriptor::TYPE_STRING && detail::utf8_error(content)) {
      return fault("invalid string value: data is not UTF-8 encoded");
    }
    return {};
  }

  // Elements must fill the declared length exactly: with fixed32 elements and a length of 6, the
  // second one ends at byte 8 and the field is refused.
  Fault packed(WireType element) {
    std::uint64_t length = 0;
    if (auto f = varint(length, 5)) return f;
    if (length > remaining()) return fault("buffer underflow");
    const std::uint8_t* limit = at_ + length;
    while (at_ < limit) {
      if (auto f = scalar(element)) return f;
    }
    if (at_ != limit) return fault("delimited length exceeded");
    return {};
  }

  Fault skip(WireType wire, std::uint32_t tag, int budget) {
    // A spent budget refuses every unknown field, plain scalars included, whereas a known scalar
    // is still read at that depth.
    if (budget == 0) return fault("recursion limit reached");
    switch (wire) {
      case WireType::LengthDelimited: {
        std::uint64_t length = 0;
        if (auto f = varint(length, 5)) return f;
        return take(length);
      }
      case WireType::StartGroup:
        for (;;) {
          std::uint32_t inner_tag = 0;
          WireType inner = WireType::Varint;
          if (auto f = key(inner_tag, inner)) return f;
          if (inner == WireType::EndGroup) {
            if (inner_tag != tag) return fault("unexpected end group tag");
            return {};
          }
          // Fields inside an unknown group are unknown too, so they are skipped by the same rules,
          // one level deeper. This bounds the recursion.
          if (auto f = skip(inner, inner_tag, budget - 1)) return f;
        }
      case WireType::EndGroup: return fault("unexpected end group tag");
      default: return scalar(wire);
    }
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// What the walk accepted, libprotobuf should parse too; should it still
// refuse, the caller gets this rather than a half-built message.
constexpr std::string_view kRefused = "message refused by the protobuf parser";

}  // namespace

// Prints the path as stored, innermost first, for example "Inner.x: Outer.inner: invalid varint"
// after the fixed opening.
std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message_name, field_name] : fields) {
    out += message_name;
    out += '.';
    out += field_name;
    out += ": ";
  }
  out += description;
  return out;
}

// Replaces whatever the output held. On every error it is left cleared, never partly filled.
Result<zarnu_common::Unit, DecodeError> decode(BytesView bytes, google::protobuf::Message& out) {
  out.Clear();
  // The coded stream below takes its size as an int.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return Err(DecodeError{"buffer too large", {}});

  // Empty input is a valid encoding with no fields set, so it skips both passes but must still
  // meet the check for required fields.
  if (!bytes.empty()) {
    Walker walker(bytes);
    if (auto f = walker.message(*out.GetDescriptor(), bytes.data() + bytes.size(), kRecursionLimit, std::nullopt)) {
      return Err(std::move(*f));
    }
    google::protobuf::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    // The walk has already held nesting to its limit; libprotobuf's own
    // limit only needs to stay out of the way.
    in.SetRecursionLimit(kRecursionLimit + 8);
    // The partial merge does not fail on missing required fields, which leaves them to the check
    // below and its own error text.
    if (!out.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      out.Clear();
      return Err(DecodeError{std::string(kRefused), {}});
    }
    out.DiscardUnknownFields();
  }
  if (!out.IsInitialized()) {
    // The text is built from the message's state, so this must come before the message is cleared.
    DecodeError missing{"missing required fields: " + out.InitializationErrorString(), {}};
    out.Clear();
    return Err(std::move(missing));
  }
  return zarnu_common::Unit{};
}

Bytes encode(const google::protobuf::MessageLite& message) {
  const std::size_t size = message.ByteSizeLong();
  Bytes out(size);
  // Uses the sizes cached by ByteSizeLong above; the message must not change between the two
  // calls.
  if (size > 0) message.SerializeWithCachedSizesToArray(out.data());
  return out;
}

// Puts the body's length before it as a varint: a 300-byte body becomes AC 02 and the body, 302
// bytes in all. An empty message becomes a single zero byte.
Bytes encode_length_prefixed(const google::protobuf::MessageLite& message) {
  const std::size_t size = message.ByteSizeLong();
  Bytes out;
  out.reserve(varint::encoded_size(size) + size);
  varint::encode(size, out);
  const std::size_t at = out.size();
  out.resize(at + size);
  if (size > 0) message.SerializeWithCachedSizesToArray(out.data() + at);
  return out;
}

}  // namespace libp2p::pb
