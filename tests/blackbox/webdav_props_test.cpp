// Dead properties through the real daemon's WebDAV server: PROPPATCH and
// PROPFIND byte for byte, the entries they belong to, how long they last,
// patches that run at once, what is refused, and hostile bodies.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/blackbox/webdav_daemon.h"
#include "tests/support/raw_http2.h"

namespace zarnu::testing {
namespace {

// The results of set and unset can be joined in one string, and update wraps them into a single
// request whose actions apply in that order.
std::string set(const std::string& properties) { return "<D:set><D:prop>" + properties + "</D:prop></D:set>"; }
std::string unset(const std::string& properties) { return "<D:remove><D:prop>" + properties + "</D:prop></D:remove>"; }
std::string update(const std::string& actions) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\">" + actions +
         "</D:propertyupdate>";
}

// The properties of a 207 answer's propstat of `status`, as written.
std::string propstat(const std::string& body, const std::string& status) {
  // Finds the status first and then walks back to the nearest opening, so an earlier propstat with
  // another status is not included. For
  // <D:propstat><D:prop><D:getetag/></D:prop><D:status>HTTP/1.1 403 Forbidden it gives
  // <D:getetag/>. It reads just the first match, which suits answers about a single entry.
  const std::string end = "</D:prop><D:status>HTTP/1.1 " + status;
  const auto at = body.find(end);
  // Empty when no property has that status, which callers use to check for absence.
  if (at == std::string::npos) return "";
  const std::string start = "<D:propstat><D:prop>";
  const auto from = body.rfind(start, at);
  return body.substr(from + start.size(), at - from - start.size());
}

class WebdavProps : public WebdavDaemon {
 protected:
  void SetUp() override {
    WebdavDaemon::SetUp();
    start_node();
    ASSERT_EQ(call("webdav_daemon_start"), "Success");
  }
  RawAnswer proppatch(const std::string& path, const std::string& actions) {
    return dav("PROPPATCH", path, "", update(actions));
  }
  // A PROPPATCH whose every item answered 200.
  bool patched(const std::string& path, const std::string& actions) {
    const auto answer = proppatch(path, actions);
    // 207 alone says nothing about the items, whose statuses are in the body. The prefixes "4" and
    // "5" catch every failed item, such as 403, 424 or 507.
    return answer.status == 207 && answer.body.find("HTTP/1.1 200 OK") != std::string::npos &&
           answer.body.find("HTTP/1.1 4") == std::string::npos && answer.body.find("HTTP/1.1 5") == std::string::npos;
  }
  // The properties found of those `names` asks for, as the answer writes
  // them.
  std::string found(const std::string& path, const std::string& names) {
    const auto answer =
        dav("PROPFIND", path, "Depth: 0\r\n",
            "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>" + names + "</D:prop></D:propfind>");
    EXPECT_EQ(answer.status, 207) << path << answer.body;
    // Properties that are not set fall under another status, so asking for a missing one gives an
    // empty string and not a failure.
    return propstat(answer.body, "200 OK");
  }
  void patches_at_once_are_all_kept(
      const std::function<std::vector<int>(const std::vector<std::string>& bodies)>& patch_all);
};

// kP asks for or removes the property, and p(value) sets it. Tests compare the answer with
// p(value) byte for byte, so prefix, quotes and spacing matter here.
const std::string kP = "<a:p xmlns:a=\"urn:a\"/>";
std::string p(const std::string& value) { return "<a:p xmlns:a=\"urn:a\">" + value + "</a:p>"; }

TEST_F(WebdavProps, PatchesAndWhatComesBack) {
  struct Case {
    const char* what;
    // Each string is one request, which may hold several actions; the strings are sent one after
    // another.
    std::vector<std::string> patches;
    std::string asked;
    std::string expected;
  };
  // The pair {urn:a}bc and {urn:ab}c would both become "urn:abc" if namespace and name were joined
  // without a separator, so it checks that the two stay apart. In the case of one name in two
  // namespaces the answer follows the order asked, not the order of the last patch. Removing a
  // property that was never set counts as success. U+10000 goes in as a character reference and
  // comes back as four bytes of UTF-8.
  const Case cases[] = {
      {"exact bytes back", {set(p("one &amp; <a:b>two</a:b> "))}, kP, p("one &amp; <a:b>two</a:b> ")},
      {"removing a property never set", {unset(kP)}, kP, ""},
      {"set then remove in one request", {set(p("x")) + unset(kP)}, kP, ""},
      {"remove, set x, set y", {unset(kP) + set(p("x")) + set(p("y"))}, kP, p("y")},
      {"a later patch replaces", {set(p("x")), set(p("z"))}, kP, p("z")},
      {"one name in two namespaces",
       {set("<a:n xmlns:a=\"urn:a\">1</a:n><b:n xmlns:b=\"urn:b\">2</b:n>"),
        set("<b:n xmlns:b=\"urn:b\">3</b:n><a:n xmlns:a=\"urn:a\">4</a:n>")},
       "<a:n xmlns:a=\"urn:a\"/><b:n xmlns:b=\"urn:b\"/>",
       "<a:n xmlns:a=\"urn:a\">4</a:n><b:n xmlns:b=\"urn:b\">3</b:n>"},
      {"{urn:a}bc beside {urn:ab}c",
       {set("<x:bc xmlns:x=\"urn:a\">1</x:bc><y:c xmlns:y=\"urn:ab\">2</y:c>")},
       "<x:bc xmlns:x=\"urn:a\"/><y:c xmlns:y=\"urn:ab\"/>",
       "<x:bc xmlns:x=\"urn:a\">1</x:bc><y:c xmlns:y=\"urn:ab\">2</y:c>"},
      {"empty namespace", {set("<n xmlns=\"\">v a l</n>")}, "<n xmlns=\"\"/>", "<n xmlns=\"\">v a l</n>"},
      {"nested foreign-namespace XML",
       {set(p("<b:q xmlns:b=\"urn:b\" b:at=\"1\">t<c:r xmlns:c=\"urn:c\"/></b:q>"))},
       kP,
       // Written anew with every namespace declared on the property element
       // too: namespace-correct wherever it is put.
       "<a:p xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" xmlns:c=\"urn:c\"><b:q xmlns:b=\"urn:b\" b:at=\"1\">t<c:r "
       "xmlns:c=\"urn:c\"/></b:q></a:p>"},
      {"U+10000", {set(p("&#65536;"))}, kP, p("\xF0\x90\x80\x80")},
      {"a DAV: name that is not live",
       {set("<D:displayname>mine</D:displayname>")},
       "<D:displayname/>",
       "<D:displayname xmlns:D=\"DAV:\">mine</D:displayname>"},
  };
  // A new file for each case keeps the properties of one from showing up in another.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = "/case" + std::to_string(i) + ".txt";
    ASSERT_EQ(dav("PUT", path, "", "x").status, 201);
    for (const auto& patch : c.patches) EXPECT_TRUE(patched(path, patch)) << c.what;
    EXPECT_EQ(found(path, c.asked), c.expected) << c.what;
  }
  // allprop and propname list them too.
  ASSERT_EQ(dav("PUT", "/all.txt", "", "x").status, 201);
  ASSERT_TRUE(patched("/all.txt", set(p("v") + "<n xmlns=\"\">w</n>")));
  // A PROPFIND without a body asks for allprop.
  const auto all = dav("PROPFIND", "/all.txt", "Depth: 0\r\n");
  EXPECT_NE(propstat(all.body, "200 OK").find(p("v")), std::string::npos) << all.body;
  EXPECT_NE(propstat(all.body, "200 OK").find("<n xmlns=\"\">w</n>"), std::string::npos) << all.body;
  const auto names =
      dav("PROPFIND", "/all.txt", "Depth: 0\r\n", "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>");
  // Names come back with the prefix z, not the client's a: here just the namespace and local name
  // count, not the bytes that were sent.
  EXPECT_NE(names.body.find("<z:p xmlns:z=\"urn:a\"/>"), std::string::npos) << names.body;
  EXPECT_NE(names.body.find("<n xmlns=\"\"/>"), std::string::npos) << names.body;
  // propname lists names without values, so the value v must not appear.
  EXPECT_EQ(names.body.find(">v<"), std::string::npos) << names.body;
}

TEST_F(WebdavProps, PropertiesBelongToEntriesForTheLifeOfTheProcess) {
  // A path with no entry: 404, and nothing is kept for a file made there
  // later.
  EXPECT_EQ(proppatch("/later.txt", set(p("early"))).status, 404);
  ASSERT_EQ(dav("PUT", "/later.txt", "", "x").status, 201);
  // The refused patch must not wait for a file to appear at the path.
  EXPECT_EQ(found("/later.txt", kP), "");
  // The root is an entry like the others.
  ASSERT_TRUE(patched("/", set(p("root"))));
  EXPECT_EQ(found("/", kP), p("root"));

  ASSERT_EQ(dav("MKCOL", "/dir").status, 201);
  ASSERT_EQ(dav("PUT", "/dir/f.txt", "", "x").status, 201);
  // Both the member and its folder get a property, so the MOVE of the folder shows whether the
  // whole subtree keeps its own.
  ASSERT_TRUE(patched("/dir/f.txt", set(p("file"))));
  ASSERT_TRUE(patched("/dir", set(p("dir"))));
  // MOVE keeps them, COPY carries none.
  ASSERT_EQ(dav("MOVE", "/dir", "Destination: " + url() + "/moved\r\n").status, 201);
  EXPECT_EQ(found("/moved", kP), p("dir"));
  EXPECT_EQ(found("/moved/f.txt", kP), p("file"));
  ASSERT_EQ(dav("COPY", "/moved", "Destination: " + url() + "/copied\r\n").status, 201);
  EXPECT_EQ(found("/copied", kP), "");
  EXPECT_EQ(found("/copied/f.txt", kP), "");
  // Removed and made again: a new entry, none.
  ASSERT_EQ(dav("DELETE", "/moved/f.txt").status, 204);
  // Path and content are the same as before the DELETE, so a property still found here would have
  // been tied to one of those and not to the entry.
  ASSERT_EQ(dav("PUT", "/moved/f.txt", "", "x").status, 201);
  EXPECT_EQ(found("/moved/f.txt", kP), "");

  // A stop and a start of the server keep them; a restart of the daemon
  // does not.
  ASSERT_EQ(call("webdav_daemon_stop"), "Success");
  ASSERT_EQ(call("webdav_daemon_start"), "Success");
  EXPECT_EQ(found("/moved", kP), p("dir"));
  EXPECT_EQ(found("/", kP), p("root"));
  restart();
  // The helper also expects a 207, so the moved folder itself must survive the restart while its
  // property is gone.
  EXPECT_EQ(found("/moved", kP), "");
  EXPECT_EQ(found("/", kP), "");
}

// 32 PROPPATCHes of one entry on their way at once, 20 rounds: every one's
// property is there afterwards. `patch_all` sends the bodies, all before
// any answer is read, and gives their statuses.
void WebdavProps::patches_at_once_are_all_kept(
    const std::function<std::vector<int>(const std::vector<std::string>& bodies)>& patch_all) {
  // All rounds patch this one file, so it ends with 32 * 20 = 640 properties. Each is at most 43
  // bytes as written, about 27 KiB together, which stays below the 64 KiB an entry may hold.
  ASSERT_EQ(dav("PUT", "/busy.txt", "", "x").status, 201);
  constexpr int kPatches = 32;
  for (int round = 0; round < 20; ++round) {
    // Such as "r3-17". The round is part of the name so that a property left by an earlier round
    // cannot stand in for a lost one.
    const auto name = [&](int i) { return "r" + std::to_string(round) + "-" + std::to_string(i); };
    std::vector<std::string> bodies;
    std::string asked;
    std::string expected;
    for (int i = 0; i < kPatches; ++i) {
      bodies.push_back(update(set("<a:" + name(i) + " xmlns:a=\"urn:a\">" + name(i) + "</a:" + name(i) + ">")));
      asked += "<a:" + name(i) + " xmlns:a=\"urn:a\"/>";
      // Built in the order asked, so the comparison does not depend on which patch the server
      // applied first.
      expected += "<a:" + name(i) + " xmlns:a=\"urn:a\">" + name(i) + "</a:" + name(i) + ">";
    }
    const auto statuses = patch_all(bodies);
    // A lost update could still answer 207, so the statuses are just the first check; reading the
    // properties back is what proves that each was kept.
    ASSERT_EQ(statuses, std::vector<int>(kPatches, 207)) << "round " << round;
    ASSERT_EQ(found("/busy.txt", asked), expected) << "round " << round;
  }
}

TEST_F(WebdavProps, PatchesAtOnceAreAllKept) {
  patches_at_once_are_all_kept([&](const std::vector<std::string>& bodies) {
    std::vector<std::unique_ptr<RawHttp>> clients;
    // One connection for each body. No answer is read until the last request is out, so that the
    // patches can overlap on the server.
    for (const auto& body : bodies) {
      clients.push_back(std::make_unique<RawHttp>(ports_.webdav));
      EXPECT_TRUE(clients.back()->send(clients.back()->request("PROPPATCH", "/busy.txt", "", body.size(), body)));
    }
    std::vector<int> statuses;
    // Read in the order sent, so each status stands at the index of its body.
    for (auto& client : clients) statuses.push_back(client->response().status);
    return statuses;
  });
}

// The same as streams of one HTTP/2 connection.
TEST_F(WebdavProps, PatchesAtOnceOnOneHttp2ConnectionAreAllKept) {
  patches_at_once_are_all_kept([&](const std::vector<std::string>& bodies) {
    RawHttp2 client(ports_.webdav);
    std::vector<std::int32_t> streams;
    for (const auto& body : bodies) {
      // The last argument is true here because a body follows on the stream; the send after it
      // closes the stream's request.
      const auto id = client.open("PROPPATCH", "/busy.txt", {{"content-length", std::to_string(body.size())}}, true);
      client.send(id, body, true);
      streams.push_back(id);
    }
    std::vector<int> statuses;
    // Answers are picked by stream id, since streams of one connection may finish in any order.
    for (const auto id : streams) statuses.push_back(client.answer(id).status);
    return statuses;
  });
}

TEST_F(WebdavProps, AnItemThatFailsLeavesEveryItemUndone) {
  ASSERT_EQ(dav("PUT", "/f.txt", "", "x").status, 201);
  // The old value is the witness: if a failed patch were partly applied, it would read "after".
  ASSERT_TRUE(patched("/f.txt", set(p("before"))));
  // A live property of the server's own.
  const auto live =
      proppatch("/f.txt", set(p("after") + "<D:getetag>\"forged\"</D:getetag><b:q xmlns:b=\"urn:b\">1</b:q>"));
  EXPECT_EQ(live.status, 207);
  EXPECT_EQ(propstat(live.body, "403 Forbidden"), "<D:getetag/>") << live.body;
  EXPECT_NE(live.body.find("<D:cannot-modify-protected-property/>"), std::string::npos) << live.body;
  // Items that were fine by themselves answer 424, because they failed through another item.
  EXPECT_EQ(propstat(live.body, "424 Failed Dependency"), "<z:p xmlns:z=\"urn:a\"/><z:q xmlns:z=\"urn:b\"/>")
      << live.body;
  EXPECT_EQ(propstat(live.body, "200 OK"), "");
  // Asks for both names and gets back the old value alone: p was not replaced and q was not added.
  EXPECT_EQ(found("/f.txt", kP + "<b:q xmlns:b=\"urn:b\"/>"), p("before"));
  EXPECT_EQ(proppatch("/f.txt", unset("<D:lockdiscovery/>")).status, 207);

  // More than 64 KiB of properties on one entry.
  const std::string big(40 * 1024, 'v');
  const auto over = proppatch(
      "/f.txt", set("<b:one xmlns:b=\"urn:b\">" + big + "</b:one><b:two xmlns:b=\"urn:b\">" + big + "</b:two>"));
  // The item that crosses the limit gets 507. The first would have fitted, so it gets 424, and the
  // check below shows that it was not kept.
  EXPECT_EQ(propstat(over.body, "507 Insufficient Storage"), "<z:two xmlns:z=\"urn:b\"/>") << over.status;
  EXPECT_EQ(propstat(over.body, "424 Failed Dependency"), "<z:one xmlns:z=\"urn:b\"/>");
  EXPECT_EQ(found("/f.txt", "<b:one xmlns:b=\"urn:b\"/>"), "");
  ASSERT_TRUE(patched("/f.txt", set("<b:one xmlns:b=\"urn:b\">" + big + "</b:one>")));
  // The limit counts what the entry already holds: the second value would fit in an empty entry
  // but not beside the stored one.
  EXPECT_EQ(propstat(proppatch("/f.txt", set("<b:two xmlns:b=\"urn:b\">" + big + "</b:two>")).body,
                     "507 Insufficient Storage"),
            "<z:two xmlns:z=\"urn:b\"/>");
  // Replacing a value counts it once.
  EXPECT_TRUE(patched("/f.txt", set("<b:one xmlns:b=\"urn:b\">" + big + "x</b:one>")));
}

TEST_F(WebdavProps, HostileBodiesAreRefusedAndNothingIsRead) {
  ASSERT_EQ(dav("PUT", "/f.txt", "", "x").status, 201);
  // The file lies in the daemon's own folder and really exists, so an expanded external entity
  // would have a marker to show in an answer.
  dir_.write("secret.txt", "the secret marker");
  const std::string secret = (dir_.path() / "secret.txt").string();
  const std::string laughs = billion_laughs_doctype();
  const std::string external = "<!DOCTYPE d [<!ENTITY x SYSTEM \"file://" + secret + "\">]>";
  std::string nested;
  // The nesting takes 7 bytes a level, 700,000 in all, well under the 2 MiB cases. Its 400 is
  // therefore about the depth, while those get 413 for their size.
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  for (int i = 0; i < 100000; ++i) nested += "</a>";
  // The hostile content goes into the owner element, because a granted lock repeats the owner in
  // its answer and would show an expanded entity.
  const std::string lock_open =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "<D:owner>";
  const std::string lock_close = "</D:owner></D:lockinfo>";
  struct Case {
    const char* what;
    const char* method;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"billion laughs", "PROPPATCH", laughs + update(set(p("&j;"))), 400},
      {"external entity", "PROPPATCH", external + update(set(p("&x;"))), 400},
      {"100,000 nested", "PROPPATCH", update(set(p(nested))), 400},
      {"2 MiB", "PROPPATCH", update(set(p(std::string(2 * 1024 * 1024, 'x')))), 413},
      {"billion laughs", "LOCK", laughs + lock_open + "&j;" + lock_close, 400},
      {"external entity", "LOCK", external + lock_open + "&x;" + lock_close, 400},
      {"100,000 nested", "LOCK", lock_open + nested + lock_close, 400},
      {"2 MiB", "LOCK", lock_open + std::string(2 * 1024 * 1024, 'x') + lock_close, 413},
  };
  for (const auto& c : cases) {
    const auto answer = dav(c.method, "/f.txt", "", c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.what;
    EXPECT_EQ(answer.body.find("secret marker"), std::string::npos) << c.method << " " << c.what;
    // The daemon serves on, and nothing was stored or locked.
    EXPECT_EQ(dav("OPTIONS", "/").status, 200) << c.method << " " << c.what;
  }
  const auto all = dav("PROPFIND", "/f.txt", "Depth: 0\r\n");
  EXPECT_EQ(all.body.find("secret marker"), std::string::npos);
  // The PROPPATCH cases all set a property in urn:a, so its absence shows that none of them was
  // stored.
  EXPECT_EQ(all.body.find("urn:a"), std::string::npos) << all.body;
  EXPECT_EQ(all.body.find("activelock"), std::string::npos) << all.body;
  // Succeeds without a token, so no refused LOCK has left a lock on the file.
  EXPECT_EQ(dav("PUT", "/f.txt", "", "y").status, 204);
}

}  // namespace
}  // namespace zarnu::testing
