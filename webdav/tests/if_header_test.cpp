// The If header: what parses and what is refused, and how lists are
// evaluated against the resources they name.
#include "webdav/src/dav/if_header.h"

#include <gtest/gtest.h>

#include <map>

namespace zarnu_webdav::dav {
namespace {

// Each row pairs a header value with the expected outcome. Accepted rows also give the number of
// lists and the tokens found in them.
TEST(IfHeader, Parsing) {
  struct Case {
    const char* value;
    bool ok;
    // Counts the parenthesised lists, not the conditions inside them. The defaults let a malformed
    // row give only its value and false.
    std::size_t lists = 0;
    std::vector<std::string> tokens = {};
  };
  const Case cases[] = {
      {"(<opaquelocktoken:t> [\"e\"])", true, 1, {"opaquelocktoken:t"}},
      {"(<DAV:no-lock> [\"e\"])", true, 1, {"DAV:no-lock"}},
      {"(<opaquelocktoken:t>) (Not <DAV:no-lock>)", true, 2, {"opaquelocktoken:t", "DAV:no-lock"}},
      {"<http://h/a> (<urn:uuid:1>) (Not [W/\"x\"]) </b> ([\"y\"])", true, 3, {"urn:uuid:1"}},
      {"  (  not   <urn:x:y>\t)\r\n (NOT[\"e\"])  ", true, 2, {"urn:x:y"}},
      // Malformed.
      {"", false},
      {"(", false},
      {"()", false},
      {"(<a", false},
      {"([x", false},
      {"([x])", false},
      {"([\"a\"b\"])", false},
      {"(<no-scheme>)", false},
      {"(<opaquelocktoken:a b>)", false},
      {"(Not)", false},
      {"(<urn:a>) <http://h/a> (<urn:b>)", false},
      {"<http://h/a> (<urn:b>) (<urn:c>) <http://h/b>", false},
      {"<http://h/a>", false},
      {"<http://h/ a> (<urn:b>)", false},
      {"(<urn:a>) x", false},
      {"(Nope <urn:a>)", false},
  };
  for (const Case& c : cases) {
    const auto header = parse_if(c.value);
    ASSERT_EQ(header.ok(), c.ok) << c.value;
    // A refused value has nothing to look into, so the malformed rows end here.
    if (!header) continue;
    EXPECT_EQ(header->lists.size(), c.lists) << c.value;
    // The tokens come from all lists in order, negated ones included and entity tags left out:
    // "(<opaquelocktoken:t>) (Not <DAV:no-lock>)" yields both.
    EXPECT_EQ(header->tokens(), c.tokens) << c.value;
  }
  const auto tagged = parse_if("<http://h/a> (<urn:b>) ([\"e\"]) </c> (Not <urn:d>)");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->lists[0].tag, "http://h/a");
  EXPECT_EQ(tagged->lists[1].tag, "http://h/a");
  EXPECT_EQ(tagged->lists[2].tag, "/c");
  EXPECT_TRUE(tagged->lists[2].conditions[0].negated);
  EXPECT_EQ(tagged->lists[1].conditions[0].kind, IfCondition::Kind::EntityTag);
  // The value of an entity tag keeps its quotes.
  EXPECT_EQ(tagged->lists[1].conditions[0].value, "\"e\"");
}

TEST(IfHeader, EvaluationAgainstEachListsResource) {
  // The request's own file, locked by T; a collection locked by C; a path
  // where nothing is.
  const std::map<std::string, IfResource> resources = {
      {"", {"\"7-cid\"", {"opaquelocktoken:T"}}},
      {"/coll/", {"", {"opaquelocktoken:C"}}},
      {"/none", {"", {}}},
  };
  // A list without a tag arrives as nullopt and is looked up under "", the request's own file.
  // at() throws for a path the table lacks, so a new row may only name resources listed above.
  const auto state = [&](const std::optional<std::string>& tag) { return resources.at(tag.value_or("")); };
  struct Case {
    const char* value;
    bool holds;
  };
  // A list holds when all its conditions do, and the header holds when one list does. With T held
  // and the tag "7-cid", (<opaquelocktoken:Tx>) fails but (Not <DAV:no-lock>) saves the header;
  // adding ["8-cid"] to that second list makes it fail too. A weak tag matches its strong twin.
  const Case cases[] = {
      {"(<opaquelocktoken:T> [\"7-cid\"])", true},
      {"(<opaquelocktoken:T> [W/\"7-cid\"])", true},
      {"(<DAV:no-lock> [\"7-cid\"])", false},
      {"(<opaquelocktoken:T>) (Not <DAV:no-lock>)", true},
      {"(<opaquelocktoken:Tx>) (Not <DAV:no-lock>)", true},
      {"(<opaquelocktoken:Tx>)", false},
      {"(<opaquelocktoken:T> [\"8-cid\"]) (Not <DAV:no-lock> [\"8-cid\"])", false},
      {"(Not [\"8-cid\"])", true},
      {"(<DAV:no-lock>)", false},
      {"</coll/> (<opaquelocktoken:C>)", true},
      {"</coll/> (<opaquelocktoken:T>)", false},
      // Nothing there: no entity tag and no lock.
      {"</none> ([\"7-cid\"])", false},
      {"</none> (Not [\"7-cid\"])", true},
      {"</none> (<opaquelocktoken:T>) </coll/> (<opaquelocktoken:C>)", true},
  };
  for (const Case& c : cases) {
    const auto header = parse_if(c.value);
    ASSERT_TRUE(header) << c.value;
    EXPECT_EQ(if_holds(*header, state), c.holds) << c.value;
  }
}

}  // namespace
}  // namespace zarnu_webdav::dav
