/*
 * Turns the JSON "params" text of a call into a typed parameter record. The first character picks
 * the by-name or by-position form, the record's tag is then looked up in a table, and the table's
 * function pointer leads to the template instance that fills the struct through its members()
 * list. Refusals gather in the one Reader passed down, so the outermost function tests it once
 * before a record leaves.
 */
#include "common/src/params.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace zarnu_common::params {
namespace {

using commands::Param;
using json::Reader;

// The member's index ties the steps together: fields[i] describes kMembers[i], and the callback
// receives i to know where the value goes. For InviteCreate the flags are false for "sid" and true
// for "name", the optional one.
template <typename T>
std::unique_ptr<Param> read_record(Reader& reader) {
  auto record = std::make_unique<T>();
  static constexpr auto kMembers = T::members();
  std::array<json::Field, kMembers.size()> fields;
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    fields[i] = {kMembers[i].name, std::holds_alternative<std::optional<std::string> T::*>(kMembers[i].field)};
  }
  json::read_record(reader, T::kTag, fields, [&](std::size_t i) {
    std::visit(
        [&](auto field) {
          using Value = std::remove_reference_t<decltype(record.get()->*field)>;
          // Chosen at compile time, since reset() below exists only for the optional members.
          if constexpr (std::is_same_v<Value, bool>) {
            record.get()->*field = reader.read_bool();
          } else if constexpr (std::is_same_v<Value, std::string>) {
            record.get()->*field = reader.read_string();
          } else {
            // An optional text: null leaves it absent.
            if (reader.read_null()) {
              (record.get()->*field).reset();
            } else {
              record.get()->*field = reader.read_string();
            }
          }
        },
        kMembers[i].field);
  });
  return record;
}

struct Entry {
  std::string_view tag;
  std::unique_ptr<Param> (*read)(Reader&);
};

// The array's length follows from the number of types listed, so it is nowhere written out here.
template <typename... T>
constexpr auto entries() {
  return std::array{Entry{T::kTag, &read_record<T>}...};
}

// Sorted once; the tags are distinct.
const auto& registry() {
  static const auto table = [] {
    auto all = entries<FilesAdd, FilesCp, FilesDiff, FilesGet, FilesLs, FilesMkdir, FilesMv, FilesPull, FilesPush,
                       FilesRm, FilesStat, FilesVersionLs, InviteCreate, PassAccept, PassCreate, PassJoin, PassLs,
                       PassReject, ShareCreate>();
    // The order serves the listings in expected_tags() and tags(); read_param searches linearly
    // and does not depend on it.
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return all;
  }();
  return table;
}

std::string expected_tags() {
  std::string text = "one of ";
  bool first = true;
  for (const auto& entry : registry()) {
    if (!first) text += ", ";
    first = false;
    text += fmt::format("`{}`", entry.tag);
  }
  return text;
}

}  // namespace

// The 19 must equal the number of types in registry(): transform writes one element per entry, and
// one more type would run past the end of the array.
const std::array<std::string_view, 19>& tags() {
  static const auto names = [] {
    std::array<std::string_view, 19> out;
    std::transform(registry().begin(), registry().end(), out.begin(), [](const Entry& e) { return e.tag; });
    return out;
  }();
  return names;
}

// Each return of nullptr comes after a report to the reader, which is how a caller tells a
// refusal.
std::unique_ptr<Param> read_param(Reader& reader) {
  if (reader.peek_ws() != '{') {
    reader.invalid_type("dyn Param");
    return nullptr;
  }
  reader.begin_object();
  const auto tag = reader.next_key();
  if (!tag) {
    reader.eat();
    reader.fail("expected externally tagged dyn Param");
    return nullptr;
  }
  const auto& table = registry();
  const auto found = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.tag == *tag; });
  if (found == table.end()) {
    reader.fail(fmt::format("unknown variant `{}`, expected {}", *tag, expected_tags()));
    return nullptr;
  }
  auto record = found->read(reader);
  reader.end_object();
  return record;
}

Result<std::unique_ptr<Param>, std::string> read_call_params(const std::optional<std::string>& params) {
  if (!params || *params == "[]") return Err(std::string("No more params"));
  const std::string& text = *params;
  // The empty test comes first because front() needs a character. Leading white space is refused
  // too: " {" starts with neither bracket.
  if (text.empty() || (text.front() != '{' && text.front() != '[')) {
    // The text is quoted as a JSON string, so 42 appears as "42"; with `replace`, invalid UTF-8 is
    // substituted where dump would otherwise throw.
    return Err("Invalid params. Expected one of '[', ']' or ',' but found " +
               nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  Reader reader(text);
  std::unique_ptr<Param> record;
  if (text.front() == '{') {
    // By name: the member "param" holds the record; others are skipped.
    reader.begin_object();
    // Goes on after the record is read, so that a second "param" is noticed.
    while (auto key = reader.next_key()) {
      if (*key != "param") {
        reader.skip_value();
        continue;
      }
      if (record) {
        reader.fail("duplicate field `param`");
        break;
      }
      record = read_param(reader);
    }
    reader.end_object();
    if (!record) reader.fail("missing field `param`");
  } else {
    // By position: the first element is the record; the rest is not read.
    reader.eat();
    record = read_param(reader);
  }
  if (!reader.ok()) return Err(reader.error().text());
  return record;
}

}  // namespace zarnu_common::params
