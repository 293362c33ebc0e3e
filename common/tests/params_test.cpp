/*
 * Parses JSON documents into command parameters through read_param and compares what comes out as
 * text, either the parameter's debug form or the exact error message with its line and column. Two
 * table-driven tests share the read helper, one for accepted shapes and one for refusals. The
 * others check the order of the tag list and that a parameter cloned through its base type keeps
 * its concrete type and values.
 */
#include "common/src/params.h"

#include <gtest/gtest.h>

namespace zarnu_common::params {
namespace {

using commands::Param;

// Goes through read_document, so what follows the parameter is checked too, and each message ends
// with a position counted from the start of the text.
Result<std::unique_ptr<Param>, json::Error> read(std::string_view text) {
  return json::read_document<std::unique_ptr<Param>>(text, [](json::Reader& r) { return read_param(r); });
}

// Folds a failure into the returned string, so a table row that unexpectedly fails to parse shows
// its error in the mismatch instead of dereferencing an empty result.
std::string debug_of(std::string_view text) {
  auto r = read(text);
  return r ? (*r)->debug() : "error: " + r.error().text();
}

TEST(Params, ReadsEveryShape) {
  // Fields may come as an object in any order or as an array in declaration order. Unknown keys
  // such as "depth" are skipped with their whole nested value. For an optional field, absent and
  // null both give None, while an empty string gives Some("").
  const std::pair<const char*, const char*> cases[] = {
      {R"({"FilesLs": {"path": "/"}})", R"(FilesLs { path: "/" })"},
      {" { \"FilesLs\" :\n[ \"/\" ] } ", R"(FilesLs { path: "/" })"},
      {R"({"FilesAdd":{"dest":"/d","depth":{"x":[1]},"source":"/tmp/a"}})",
       R"(FilesAdd { source: "/tmp/a", dest: "/d" })"},
      {R"({"FilesAdd":["/tmp/notes.txt","/docs/notes.txt"]})",
       R"(FilesAdd { source: "/tmp/notes.txt", dest: "/docs/notes.txt" })"},
      {R"({"FilesMkdir":{"path":"","recursive":true}})", R"(FilesMkdir { path: "", recursive: true })"},
      {R"({"InviteCreate":{"sid":"S"}})", R"(InviteCreate { sid: "S", name: None })"},
      {R"({"InviteCreate":{"sid":"S","name":null}})", R"(InviteCreate { sid: "S", name: None })"},
      {R"({"InviteCreate":["S","Holiday photos"]})", R"(InviteCreate { sid: "S", name: Some("Holiday photos") })"},
      {R"({"PassCreate":["code",null,""]})", R"(PassCreate { invite: "code", name: None, message: Some("") })"},
      {R"({"PassAccept":["p","s"]})", R"(PassAccept { sid: "p", pid: "s" })"},
      {R"({"PassJoin":{"pid":"p","path":"a\"b\n"}})", R"(PassJoin { pid: "p", path: Some("a\"b\n") })"},
      {R"({"ShareCreate":["/x"]})", R"(ShareCreate { path: "/x" })"},
  };
  for (const auto& [text, debug] : cases) EXPECT_EQ(debug_of(text), debug) << text;
}

TEST(Params, RefusalTexts) {
  // Compared word for word, so a new, renamed or removed tag means changing this list as well, in
  // sorted order.
  const std::string all =
      "`FilesAdd`, `FilesCp`, `FilesDiff`, `FilesGet`, `FilesLs`, `FilesMkdir`, `FilesMv`, `FilesPull`, `FilesPush`, "
      "`FilesRm`, `FilesStat`, `FilesVersionLs`, `InviteCreate`, `PassAccept`, `PassCreate`, `PassJoin`, `PassLs`, "
      "`PassReject`, `ShareCreate`";
  // Columns show when a refusal happens. A missing field is known only at the closing brace: in
  // {"FilesLs":{"Path":"/"}} that is column 23, with "Path" passed over as unknown. A duplicate is
  // refused at the colon after the second key, before its value is read, and an earlier null
  // counts as the first occurrence. An array must hold every element, optional ones included, so
  // ["S"] is too short for InviteCreate.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "expected externally tagged dyn Param at line 1 column 2"},
      {"[]", "invalid type: sequence, expected dyn Param at line 1 column 0"},
      {R"("FilesLs")", "invalid type: string \"FilesLs\", expected dyn Param at line 1 column 9"},
      {"5", "invalid type: integer `5`, expected dyn Param at line 1 column 1"},
      {"null", "invalid type: null, expected dyn Param at line 1 column 4"},
      {R"({"filesLs":{"path":"/"}})", "unknown variant `filesLs`, expected one of " + all + " at line 1 column 11"},
      {R"({"FilesLs":{"path":"/"},"x":1})", "trailing comma at line 1 column 24"},
      {R"({"FilesLs":{"path":"/"} 1})", "trailing characters at line 1 column 25"},
      {R"({"FilesLs":"/"})", "invalid type: string \"/\", expected struct FilesLs at line 1 column 14"},
      {R"({"FilesLs":{"Path":"/"}})", "missing field `path` at line 1 column 23"},
      {R"({"FilesLs":{"path":null}})", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"FilesAdd":{}})", "missing field `source` at line 1 column 14"},
      {R"({"FilesAdd":{"source":"a","source":"b","dest":"c"}})", "duplicate field `source` at line 1 column 35"},
      {R"({"FilesAdd":["a"]})", "invalid length 1, expected struct FilesAdd with 2 elements at line 1 column 17"},
      {R"({"FilesAdd":[]})", "invalid length 0, expected struct FilesAdd with 2 elements at line 1 column 14"},
      {R"({"FilesAdd":["a","b","c"]})", "trailing characters at line 1 column 22"},
      {R"({"FilesAdd":["a","b",]})", "trailing comma at line 1 column 22"},
      {R"({"FilesMkdir":{"path":"/"}})", "missing field `recursive` at line 1 column 26"},
      {R"({"FilesMkdir":{"path":"/","recursive":"true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 44"},
      {R"({"InviteCreate":["S"]})",
       "invalid length 1, expected struct InviteCreate with 2 elements at line 1 column 21"},
      {R"({"PassCreate":["c"]})", "invalid length 1, expected struct PassCreate with 3 elements at line 1 column 19"},
      {R"({"PassJoin":{"path":null,"path":"x"}})", "duplicate field `path` at line 1 column 32"},
      {R"({"PassJoin":{"path":"x"}})", "missing field `pid` at line 1 column 24"},
      {R"({"PassCreate":{"name":"a","message":"b"}})", "missing field `invite` at line 1 column 40"},
      {R"({"InviteCreate":{"sid":"S","name":5}})", "invalid type: integer `5`, expected a string at line 1 column 35"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read(text);
    // Fatal, because error() below may only be asked of a failed result.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
}

TEST(Params, TagsAreSortedAndDistinct) {
  const auto& all = tags();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // Compares neighbours only, which proves that no tag repeats just because the list is sorted.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), "FilesAdd");
  EXPECT_EQ(all.back(), "ShareCreate");
}

TEST(Params, CloneKeepsTypeAndValues) {
  PassJoin join;
  join.pid = "p";
  auto copy = join.clone();
  // The copy is held by its base type, so the cast is what shows the concrete type: it gives null
  // for any other type, as with FilesLs below.
  ASSERT_NE(commands::param_as<PassJoin>(copy.get()), nullptr);
  EXPECT_EQ(commands::param_as<FilesLs>(copy.get()), nullptr);
  EXPECT_EQ(copy->debug(), R"(PassJoin { pid: "p", path: None })");
}

}  // namespace
}  // namespace zarnu_common::params
