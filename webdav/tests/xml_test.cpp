// PROPFIND bodies: what is asked, and what is refused before anything
// outside the body is read or expanded.
#include "webdav/src/dav/xml.h"

#include <gtest/gtest.h>

namespace zarnu_webdav::dav {
namespace {

TEST(Xml, PropfindKinds) {
  auto empty = read_propfind("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, Propfind::Kind::AllProp);

  auto prop = read_propfind(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/>"
      "<ns1:foo xmlns:ns1=\"http://example.com/neon/litmus/\"/><nonamespace xmlns=\"\"/></D:prop></D:propfind>");
  ASSERT_TRUE(prop);
  EXPECT_EQ(prop->kind, Propfind::Kind::Prop);
  EXPECT_EQ(prop->names,
            (std::vector<PropertyName>{
                {"DAV:", "getcontentlength"}, {"http://example.com/neon/litmus/", "foo"}, {"", "nonamespace"}}));

  // Unknown elements are skipped; prefixes play no part.
  auto all = read_propfind("<propfind xmlns=\"DAV:\"><foobar/><allprop/><include><getetag/></include></propfind>");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, Propfind::Kind::AllProp);
  EXPECT_EQ(all->names, (std::vector<PropertyName>{{"DAV:", "getetag"}}));

  auto names = read_propfind("<x:propfind xmlns:x=\"DAV:\"><x:propname/></x:propfind>");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->kind, Propfind::Kind::PropName);
}

TEST(Xml, RefusedBodies) {
  std::string deep = "<D:propfind xmlns:D=\"DAV:\"><D:prop>";
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  deep += "</D:prop></D:propfind>";
  struct Case {
    const char* what;
    std::string body;
    XmlError error;
  };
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

TEST(Xml, PropertyElementsCarryTheirNamespaces) {
  EXPECT_EQ(property_element({"DAV:", "getetag"}, "\"1-x\""), "<D:getetag>\"1-x\"</D:getetag>");
  EXPECT_EQ(property_element({"", "nonamespace"}), "<nonamespace xmlns=\"\"/>");
  EXPECT_EQ(property_element({"http://a/?x=1&y=\"2\"", "foo"}),
            "<z:foo xmlns:z=\"http://a/?x=1&amp;y=&quot;2&quot;\"/>");
  EXPECT_EQ(xml_escape("<a & 'b'>"), "&lt;a &amp; &apos;b&apos;&gt;");
}

}  // namespace
}  // namespace zarnu_webdav::dav
