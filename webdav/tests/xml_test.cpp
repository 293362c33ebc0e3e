// PROPFIND, PROPPATCH and LOCK bodies: what is asked, how values come
// back out, and what is refused before anything outside the body is read
// or expanded.
#include "webdav/src/dav/xml.h"

#include <gtest/gtest.h>

namespace zarnu_webdav::dav {
namespace {

// Covers the forms a PROPFIND body can take and how each maps to a kind and a name list. An empty
// body is not an error: it counts as a request for all properties, unlike an empty PROPPATCH body,
// which is refused further down.
TEST(Xml, PropfindKinds) {
  auto empty = read_propfind("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, Propfind::Kind::AllProp);

  auto prop = read_propfind(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/>"
      "<ns1:foo xmlns:ns1=\"http://example.com/neon/litmus/\"/><nonamespace xmlns=\"\"/></D:prop></D:propfind>");
  ASSERT_TRUE(prop);
  EXPECT_EQ(prop->kind, Propfind::Kind::Prop);
  // Names come back in document order as pairs of namespace and local name, so the prefix ns1
  // leaves no trace. The element under xmlns="" keeps an empty namespace rather than falling back
  // to DAV:, which matters because the two would be different properties.
  EXPECT_EQ(prop->names,
            (std::vector<PropertyName>{
                {"DAV:", "getcontentlength"}, {"http://example.com/neon/litmus/", "foo"}, {"", "nonamespace"}}));

  // Unknown elements are skipped; prefixes play no part.
  auto all = read_propfind("<propfind xmlns=\"DAV:\"><foobar/><allprop/><include><getetag/></include></propfind>");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, Propfind::Kind::AllProp);
  // With allprop, the name list holds the extra properties asked for through include. The bare
  // getetag gets DAV: from the default namespace declared on the root.
  EXPECT_EQ(all->names, (std::vector<PropertyName>{{"DAV:", "getetag"}}));

  auto names = read_propfind("<x:propfind xmlns:x=\"DAV:\"><x:propname/></x:propfind>");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->kind, Propfind::Kind::PropName);
}

TEST(Xml, RefusedBodies) {
  // Every opened element is closed again, so depth is the sole reason for refusing this body.
  std::string deep = "<D:propfind xmlns:D=\"DAV:\"><D:prop>";
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  deep += "</D:prop></D:propfind>";
  // Each case pairs a body with the exact error expected, since the tests distinguish a forbidden
  // DOCTYPE, broken XML and sound XML that is not a usable propfind.
  struct Case {
    const char* what;
    std::string body;
    XmlError error;
  };
  // In the first case each level repeats the one before ten times, so lol9 would grow to 10^8
  // copies of "lol", about 300 million characters. The external DTD case declares no entity at
  // all, which shows that the DOCTYPE alone is enough for refusal. Breaches of the namespace
  // rules, such as an undeclared prefix or a prefix bound to the empty string, share NotWellFormed
  // with broken syntax. A propfind holding just an unknown element is NotPropfind: skipping the
  // element leaves nothing asked, and that is not treated like an empty body.
  const Case cases[] = {
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
       "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
       "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
       "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
       "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
       "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
       "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
       "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
       "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>"
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:x>&lol9;</D:x></D:prop></D:propfind>",
       XmlError::Doctype},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:x>&xxe;</D:x></D:prop></D:propfind>",
       XmlError::Doctype},
      {"external DTD", "<!DOCTYPE d SYSTEM \"http://127.0.0.1:1/d.dtd\"><D:propfind xmlns:D=\"DAV:\"/>",
       XmlError::Doctype},
      {"deep nesting", deep, XmlError::NotWellFormed},
      {"not well-formed", "<foo>", XmlError::NotWellFormed},
      {"undefined entity", "<D:propfind xmlns:D=\"DAV:\">&nope;<D:allprop/></D:propfind>", XmlError::NotWellFormed},
      {"empty prefix binding", "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>",
       XmlError::NotWellFormed},
      {"undeclared prefix", "<D:propfind xmlns:D=\"DAV:\"><D:prop><x:foo/></D:prop></D:propfind>",
       XmlError::NotWellFormed},
      {"other root", "<D:propertyupdate xmlns:D=\"DAV:\"/>", XmlError::NotPropfind},
      {"propfind without namespace", "<propfind><allprop/></propfind>", XmlError::NotPropfind},
      {"nothing asked", "<D:propfind xmlns:D=\"DAV:\"><D:foo/></D:propfind>", XmlError::NotPropfind},
      {"text only", "just text", XmlError::NotWellFormed},
  };
  for (const auto& c : cases) {
    const auto read = read_propfind(c.body);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
}

// Checks that the remove and set blocks are flattened into one list of items, and that each set
// value is serialized again as an element that can stand alone.
TEST(Xml, PatchItemsInDocumentOrderWithValuesWrittenAnew) {
  const std::string ns = "http://example.com/neon/litmus/";
  auto items = read_propertyupdate(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propertyupdate xmlns:D=\"DAV:\" "
      "xmlns:ns1=\"http://example.com/neon/litmus/\"><D:remove><D:prop><ns1:removeset/></D:prop></D:remove>"
      "<D:set><D:prop><ns1:removeset>x</ns1:removeset></D:prop></D:set><D:unknown/>"
      "<D:set><D:prop><ns1:removeset>y</ns1:removeset><ns1:high-unicode>&#65536;</ns1:high-unicode>"
      "</D:prop></D:set></D:propertyupdate>");
  ASSERT_TRUE(items);
  // One remove and three sets, spread over three blocks, give four items; the unknown element
  // between them adds none. The three mentions of removeset are not merged, because applying them
  // in order (remove, set x, set y) decides the final value.
  ASSERT_EQ(items->size(), 4u);
  EXPECT_FALSE((*items)[0].set);
  EXPECT_EQ((*items)[0].name, (PropertyName{ns, "removeset"}));
  EXPECT_TRUE((*items)[0].value.empty());
  // The ns1 declaration sat on the root, outside the property, so it has to be copied into the
  // value. D is in scope there as well but is left out, as the value does not use it.
  EXPECT_EQ((*items)[1].value, "<ns1:removeset xmlns:ns1=\"" + ns + "\">x</ns1:removeset>");
  EXPECT_EQ((*items)[2].value, "<ns1:removeset xmlns:ns1=\"" + ns + "\">y</ns1:removeset>");
  // The character reference 65536 is U+10000, the first code point that needs four bytes in UTF-8.
  // It comes back as the raw bytes F0 90 80 80, not as a reference.
  EXPECT_EQ((*items)[3].value, "<ns1:high-unicode xmlns:ns1=\"" + ns + "\">\xF0\x90\x80\x80</ns1:high-unicode>");

  // Each value reads the same on its own: every namespace it uses is
  // declared in it, the empty one too.
  struct Case {
    const char* property;
    const char* value;
  };
  // The empty default namespace is written out because the element would otherwise take on the
  // default namespace of any document it is later placed in. In the x:a case the nested D:href
  // makes the D declaration move up to the value's top element, while escaped markup stays escaped
  // and the leading space survives.
  const Case cases[] = {
      {"<nonamespace xmlns=\"\">randomvalue</nonamespace>", "<nonamespace xmlns=\"\">randomvalue</nonamespace>"},
      {"<t:valnspace xmlns:t='http://example.com/neon/litmus/'><foo xmlns='http://bar'/></t:valnspace>",
       // Odd (libxml2 binds a prefix of its own too) but namespace-correct.
       "<t:valnspace xmlns:t=\"http://example.com/neon/litmus/\" xmlns:default=\"http://bar\"><default:foo "
       "xmlns=\"http://bar\"/></t:valnspace>"},
      {"<x:a xmlns:x=\"urn:x\" x:attr=\"1 &amp; 2\"> &lt;kept&gt; <D:href>h</D:href></x:a>",
       "<x:a xmlns:x=\"urn:x\" xmlns:D=\"DAV:\" x:attr=\"1 &amp; 2\"> &lt;kept&gt; <D:href>h</D:href></x:a>"},
      {"<D:displayname>name</D:displayname>", "<D:displayname xmlns:D=\"DAV:\">name</D:displayname>"},
  };
  for (const auto& c : cases) {
    // The wrapper binds D on the root, so the cases may use D without declaring it themselves.
    auto read = read_propertyupdate(std::string("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>") + c.property +
                                    "</D:prop></D:set></D:propertyupdate>");
    ASSERT_TRUE(read) << c.property;
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().value, c.value) << c.property;
  }
}

// Checks that scope and type are both required while owner is optional, and that the order of
// scope and type does not matter: the anonymous body has them reversed.
TEST(Xml, LockInfo) {
  auto exclusive = read_lockinfo(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope>"
      "<locktype><write/></locktype><owner>litmus test suite</owner></lockinfo>");
  ASSERT_TRUE(exclusive);
  EXPECT_TRUE(exclusive->exclusive);
  // The owner is kept as a whole element, not just its text, with its namespace declared in the
  // same way as for property values.
  EXPECT_EQ(exclusive->owner, "<owner xmlns=\"DAV:\">litmus test suite</owner>");
  auto shared = read_lockinfo(
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "<D:owner><D:href>mailto:&lt;me&gt;</D:href></D:owner></D:lockinfo>");
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->exclusive);
  EXPECT_EQ(shared->owner, "<D:owner xmlns:D=\"DAV:\"><D:href>mailto:&lt;me&gt;</D:href></D:owner>");
  auto anonymous = read_lockinfo(
      "<D:lockinfo xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
      "</D:lockinfo>");
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(anonymous->owner.empty());

  // These bodies are all well-formed, so they fail on meaning: no scope, no type, a type other
  // than write, no DAV: namespace, and a different root.
  const char* const refused[] = {
      "<D:lockinfo xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype></D:lockinfo>",
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>",
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:read/></D:locktype>"
      "</D:lockinfo>",
      "<lockinfo><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>",
      "<D:propertyupdate xmlns:D=\"DAV:\"/>",
  };
  for (const char* body : refused) EXPECT_EQ(read_lockinfo(body).error(), XmlError::NotLockInfo) << body;
}

TEST(Xml, LockOwnerIsBounded) {
  // "<D:owner xmlns:D=\"DAV:\"><D:href>" and "</D:href></D:owner>" around the text, as written anew.
  constexpr std::size_t kAround = 51;
  struct Case {
    std::size_t text;
    bool kept;
  };
  // The limit applies to the owner as serialized, not to the text sent. The letter o needs no
  // escaping, so each one adds a single byte: kMaxLockOwner - 51 of them plus the 51 around them
  // land exactly on the limit, which is still accepted, and one more is refused.
  for (const Case c :
       {Case{kMaxLockOwner - kAround, true}, Case{kMaxLockOwner - kAround + 1, false}, Case{kMaxXmlBody / 2, false}}) {
    const auto info = read_lockinfo(
        "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
        "<D:owner><D:href>" +
        std::string(c.text, 'o') + "</D:href></D:owner></D:lockinfo>");
    if (c.kept) {
      ASSERT_TRUE(info) << c.text;
      EXPECT_EQ(info->owner.size(), kMaxLockOwner);
    } else {
      EXPECT_EQ(info.error(), XmlError::OwnerTooLarge) << c.text;
    }
  }
}

TEST(Xml, HostilePatchAndLockBodies) {
  // Builds a balanced chain of nested elements, so the bodies differ from acceptable ones in depth
  // alone.
  const auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string inner;
    for (int i = 0; i < depth; ++i) inner += "<a>";
    for (int i = 0; i < depth; ++i) inner += "</a>";
    return open + inner + close;
  };
  // Four elements are already open where the nested part begins. A depth of kMaxXmlDepth therefore
  // goes past the cap, while kMaxXmlDepth - 5 makes kMaxXmlDepth - 1 levels in all.
  const std::string patch_open = "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:p xmlns:x=\"urn:x\">";
  const std::string patch_close = "</x:p></D:prop></D:set></D:propertyupdate>";
  const std::string lock_open =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "<D:owner>";
  const std::string lock_close = "</D:owner></D:lockinfo>";
  // Fully expanded, b is only 80 characters, so a refusal here cannot come from a size limit; the
  // DOCTYPE itself is what counts.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>";
  const std::string external = "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>";
  struct Case {
    const char* what;
    std::string body;
    XmlError error;
  };
  // Two errors stand for too much depth. Slightly past the cap gives TooDeep, but 100,000 levels
  // are reported as NotWellFormed, like the deep body in RefusedBodies. Raising kMaxXmlDepth far
  // enough could turn the TooDeep cases into NotWellFormed ones.
  const Case cases[] = {
      {"laughs in a value", laughs + patch_open + "&b;" + patch_close, XmlError::Doctype},
      {"laughs in an owner", laughs + lock_open + "&b;" + lock_close, XmlError::Doctype},
      {"external entity in a value", external + patch_open + "&x;" + patch_close, XmlError::Doctype},
      {"external entity in an owner", external + lock_open + "&x;" + lock_close, XmlError::Doctype},
      {"a value nested past the cap", nested(kMaxXmlDepth, patch_open, patch_close), XmlError::TooDeep},
      {"an owner nested past the cap", nested(kMaxXmlDepth, lock_open, lock_close), XmlError::TooDeep},
      {"100,000 nested in a value", nested(100000, patch_open, patch_close), XmlError::NotWellFormed},
      {"100,000 nested in an owner", nested(100000, lock_open, lock_close), XmlError::NotWellFormed},
  };
  for (const auto& c : cases) {
    // The root's name selects the reader; none of the patch bodies contains the word lockinfo.
    const bool lock = c.body.find("lockinfo") != std::string::npos;
    const auto error = lock ? read_lockinfo(c.body).error() : read_propertyupdate(c.body).error();
    EXPECT_EQ(error, c.error) << c.what;
  }
  // Just within the cap is read.
  EXPECT_TRUE(read_propertyupdate(nested(kMaxXmlDepth - 5, patch_open, patch_close)));
  // Nothing to set or remove.
  EXPECT_EQ(
      read_propertyupdate("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop/></D:set></D:propertyupdate>").error(),
      XmlError::NotPropertyUpdate);
  EXPECT_EQ(read_propertyupdate("").error(), XmlError::NotWellFormed);
}

TEST(Xml, PropertyElementsCarryTheirNamespaces) {
  // Names in DAV: use the prefix D without declaring it, so the surrounding document must bind D.
  // The value is inserted as it stands, its quotes unescaped, which means plain text has to be
  // escaped before it is passed in.
  EXPECT_EQ(property_element({"DAV:", "getetag"}, "\"1-x\""), "<D:getetag>\"1-x\"</D:getetag>");
  EXPECT_EQ(property_element({"", "nonamespace"}), "<nonamespace xmlns=\"\"/>");
  // Any other namespace is bound to the prefix z on the element itself. The URI is escaped because
  // it sits inside a quoted attribute, where a bare quote would end it early.
  EXPECT_EQ(property_element({"http://a/?x=1&y=\"2\"", "foo"}),
            "<z:foo xmlns:z=\"http://a/?x=1&amp;y=&quot;2&quot;\"/>");
  EXPECT_EQ(xml_escape("<a & 'b'>"), "&lt;a &amp; &apos;b&apos;&gt;");
}

}  // namespace
}  // namespace zarnu_webdav::dav
