/*
 * Turns a protobuf message into one line of text by walking its descriptor through reflection, so
 * no message type needs code of its own. message_form orders the fields and collects them in a
 * debug::Record; field_form and oneof_form decide on brackets, Some(..) or None; value_form prints
 * a single value. A nested message leads from value_form back into message_form, so the recursion
 * is as deep as the message is nested. Nothing is kept between calls.
 */
#include "protocol/src/p2p/debug_form.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <vector>

#include "common/src/debug_text.h"

namespace zarnu_protocol::p2p {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

namespace debug = zarnu_common::debug;

// A value already in its debug form, for debug::Record.
struct Formed {
  std::string text;
};
// Hands the text back untouched, so that what value_form has already quoted is not quoted a second
// time.
std::string of(const Formed& formed) { return formed.text; }

// Drops each underscore and raises the letter after it, as well as the first one; other characters
// stay as they are. For example "pass_list" gives "PassList".
std::string camel_case(const std::string& name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// Declared ahead because value_form and message_form call each other.
std::string message_form(const Message& message);

// One value of `field`: element `index` of a repeated field, or the single
// value when `index` is negative.
std::string value_form(const Message& message, const FieldDescriptor& field, int index) {
  const Reflection& r = *message.GetReflection();
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return message_form(repeated ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      // Reflection may return the field's own storage or fill `scratch` and return that, so
      // `scratch` must live as long as `text` is used.
      const std::string& text = repeated ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                                         : r.GetStringReference(message, &field, &scratch);
      // string and bytes fields share one C++ type; only the declared type tells them apart.
      if (field.type() == FieldDescriptor::TYPE_BYTES)
        return debug::of(std::vector<std::uint8_t>(text.begin(), text.end()));
      return debug::quoted(text);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return debug::of(repeated ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field));
    case FieldDescriptor::CPPTYPE_INT32:
      return debug::of(repeated ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
    case FieldDescriptor::CPPTYPE_INT64:
      return debug::of(repeated ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return debug::of(repeated ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return debug::of(repeated ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = repeated ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field);
      // An open enum can carry a number this build has no name for; the lookup then gives null and
      // the bare number is printed.
      const auto* value = field.enum_type()->FindValueByNumber(number);
      return value != nullptr ? value->name() : std::to_string(number);
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      std::ostringstream out;
      if (field.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        out << (repeated ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
      } else {
        out << (repeated ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
      }
      return out.str();
    }
  }
  return "?";
}

std::string field_form(const Message& message, const FieldDescriptor& field) {
  const Reflection& r = *message.GetReflection();
  if (field.is_repeated()) {
    std::string out = "[";
    const int size = r.FieldSize(message, &field);
    for (int i = 0; i < size; ++i) {
      if (i > 0) out += ", ";
      out += value_form(message, field, i);
    }
    return out + "]";
  }
  // A field without presence cannot tell unset from default, so it prints its bare value, such as
  // 0. A required field has presence but is printed bare as well.
  const bool optional = field.has_presence() && !field.is_required();
  if (!optional) return value_form(message, field, -1);
  // With presence the two cases differ: an unset field prints None, one set to zero prints
  // Some(0).
  if (!r.HasField(message, &field)) return "None";
  return "Some(" + value_form(message, field, -1) + ")";
}

std::string oneof_form(const Message& message, const OneofDescriptor& oneof) {
  const FieldDescriptor* chosen = message.GetReflection()->GetOneofFieldDescriptor(message, &oneof);
  if (chosen == nullptr) return "None";
  return "Some(" + camel_case(chosen->name()) + "(" + value_form(message, *chosen, -1) + "))";
}

std::string message_form(const Message& message) {
  const auto& type = *message.GetDescriptor();
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < type.field_count(); ++i) fields.push_back(type.field(i));
  // The descriptor lists fields in the order of their declaration, which need not follow their
  // numbers.
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });

  debug::Record record(type.name());
  std::set<const OneofDescriptor*> shown;
  for (const FieldDescriptor* field : fields) {
    // A oneof is one field of its message, at the place of its first member.
    if (const OneofDescriptor* oneof = field->real_containing_oneof()) {
      // insert() reports true only for the first member met, so a oneof with members 1 and 2
      // prints at 1 and is skipped at 2. The synthetic oneof behind a proto3 `optional` is not a
      // real one, so such a field goes to field_form below.
      if (shown.insert(oneof).second) record.field(oneof->name(), Formed{oneof_form(message, *oneof)});
      continue;
    }
    record.field(field->name(), Formed{field_form(message, *field)});
  }
  return record.str();
}

}  // namespace

std::string debug_form(const google::protobuf::Message& message) { return message_form(message); }

}  // namespace zarnu_protocol::p2p
