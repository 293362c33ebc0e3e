// Locks through the real daemon's WebDAV server: LOCK and UNLOCK, the
// tokens each method needs, the If header, and locks that outlive a stop
// and start of the server.
#include <gtest/gtest.h>

#include "tests/blackbox/webdav_daemon.h"

namespace zarnu::testing {
namespace {

// The scope becomes an element name and the owner is spliced in as raw XML, so both must be
// well-formed as given. With no owner the element is left out altogether.
std::string lockinfo(const std::string& scope, const std::string& owner = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" + scope +
         "/></D:lockscope><D:locktype><D:write/></D:locktype>" + owner + "</D:lockinfo>";
}

class WebdavLocks : public WebdavDaemon {
 protected:
  // The base SetUp picks the ports and starts the daemon, which the two calls after it need.
  void SetUp() override {
    WebdavDaemon::SetUp();
    start_node();
    ASSERT_EQ(call("webdav_daemon_start"), "Success");
  }
  // A new lock's token; empty when it was not granted.
  std::string lock(const std::string& path, const std::string& depth = "0", const std::string& scope = "exclusive",
                   const std::string& fields = "") {
    // Extra fields follow the Timeout line directly, so each one passed in must end with its own
    // CRLF.
    const auto answer = dav("LOCK", path, "Depth: " + depth + "\r\nTimeout: Second-600\r\n" + fields, lockinfo(scope));
    const auto token = answer.headers.find("lock-token");
    // Both 200 and 201 grant a lock: 200 on a path that exists, 201 where the LOCK creates the
    // file.
    if (answer.status / 100 != 2 || token == answer.headers.end()) return "";
    // The header carries the token in angle brackets and the body carries it bare. Dropping the
    // first and last character makes the two comparable, and they must name the same lock.
    EXPECT_NE(answer.body.find("<D:href>" + token->second.substr(1, token->second.size() - 2) + "</D:href>"),
              std::string::npos)
        << answer.body;
    // Returned without brackets, so callers add them where a header needs them.
    return token->second.substr(1, token->second.size() - 2);
  }
  // An If header that submits `token` for the lock rooted at `root`.
  std::string submits(const std::string& root, const std::string& token) {
    return "If: <" + url() + root + "> (<" + token + ">)\r\n";
  }
  // The value keeps its double quotes, as an If header needs them. A path without an entity tag
  // gives an empty string.
  std::string etag(const std::string& path) {
    const auto head = dav("HEAD", path);
    const auto tag = head.headers.find("etag");
    return tag == head.headers.end() ? "" : tag->second;
  }
  // Asks for the one property that lists locks, so an answer without "activelock" means that no
  // lock covers the path.
  std::string discovery(const std::string& path) {
    return dav("PROPFIND", path, "Depth: 0\r\n",
               "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>")
        .body;
  }
};

TEST_F(WebdavLocks, EachMethodNeedsTheTokensOfWhatItChanges) {
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    const char* fields;  // "DEST" stands for the url of the case's folder
    // May be the target itself, its parent, a member inside it or the destination, since a change
    // to any of these needs the token.
    const char* locked;  // the root of the lock taken first
    const char* depth;
    // 201 where the request creates something at the target or destination, 204 where it
    // overwrites or deletes, 207 for PROPPATCH.
    int status;  // with the token
  };
  const Case cases[] = {
      {"PUT of a locked file", "PUT", "f", "", "f", "0", 204},
      {"PUT of a new file into a locked folder", "PUT", "d/new", "", "d", "0", 201},
      {"PUT of a new file under an infinite lock", "PUT", "d/inner/new", "", "d", "infinity", 201},
      {"MKCOL in a locked folder", "MKCOL", "d/sub", "", "d", "0", 201},
      {"PROPPATCH of a locked file", "PROPPATCH", "f", "", "f", "0", 207},
      {"DELETE of a locked file", "DELETE", "f", "", "f", "0", 204},
      {"DELETE of a folder holding a locked file", "DELETE", "d", "", "d/inner/g", "0", 204},
      {"DELETE of a member of a locked folder", "DELETE", "d/inner", "", "d", "0", 204},
      {"MOVE of a locked file", "MOVE", "f", "Destination: DESTd2/f\r\n", "f", "0", 201},
      {"MOVE out of a locked folder", "MOVE", "d/inner", "Destination: DESTd2/inner\r\n", "d", "0", 201},
      {"MOVE into a locked folder", "MOVE", "f", "Destination: DESTd2/f\r\n", "d2", "0", 201},
      {"MOVE over a locked file", "MOVE", "f", "Destination: DESTg\r\n", "g", "0", 204},
      {"COPY into a locked folder", "COPY", "f", "Destination: DESTd2/f\r\n", "d2", "0", 201},
      {"COPY over a locked file", "COPY", "f", "Destination: DESTg\r\n", "g", "0", 204},
      {"LOCK of an unmapped URL in a locked folder", "LOCK", "d/new", "", "d", "0", 201},
  };
  // Each case works in a numbered folder of its own, so locks left over from earlier cases cannot
  // reach it.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string base = "/case" + std::to_string(i) + "/";
    ASSERT_EQ(dav("MKCOL", base).status, 201);
    // Every case gets the same layout: files f and g, folder d with inner/g below it, and an empty
    // folder d2 as a destination.
    ASSERT_EQ(dav("PUT", base + "f", "", "F").status, 201);
    ASSERT_EQ(dav("PUT", base + "g", "", "G").status, 201);
    ASSERT_EQ(dav("MKCOL", base + "d").status, 201);
    ASSERT_EQ(dav("MKCOL", base + "d/inner").status, 201);
    ASSERT_EQ(dav("PUT", base + "d/inner/g", "", "G").status, 201);
    ASSERT_EQ(dav("MKCOL", base + "d2").status, 201);
    const std::string token = lock(base + c.locked, c.depth);
    ASSERT_FALSE(token.empty()) << c.what;
    std::string fields = c.fields;
    if (const auto at = fields.find("DEST"); at != std::string::npos) fields.replace(at, 4, url() + base);
    // Methods without a body of their own send this empty string, which goes out with length 0.
    std::string body;
    if (std::string(c.method) == "PUT") body = "new content";
    if (std::string(c.method) == "PROPPATCH") {
      body =
          "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><a:p xmlns:a=\"urn:a\">v</a:p></D:prop></D:set>"
          "</D:propertyupdate>";
    }
    if (std::string(c.method) == "LOCK") body = lockinfo("exclusive");
    // The same request goes out twice, first without the token. The refusal must change nothing,
    // or the second answer would differ: a refused PUT of d/new that still made the file would
    // turn the expected 201 into 204.
    const auto refused = dav(c.method, base + c.target, fields, body);
    EXPECT_EQ(refused.status, 423) << c.what;
    // The refusal has to name the lock's root, not the target, so that a client knows which token
    // to submit. For "PUT of a new file into a locked folder" that is /case1/d.
    EXPECT_NE(refused.body.find("<D:lock-token-submitted><D:href>" + base + c.locked + "</D:href>"), std::string::npos)
        << c.what << refused.body;
    EXPECT_EQ(dav(c.method, base + c.target, fields + submits(base + c.locked, token), body).status, c.status)
        << c.what;
  }
}

TEST_F(WebdavLocks, ReadersNeedNoTokenAndCopiesTakeNoLock) {
  ASSERT_EQ(dav("PUT", "/f.txt", "", "content").status, 201);
  const std::string token = lock("/f.txt");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(dav("GET", "/f.txt").body, "content");
  EXPECT_EQ(dav("HEAD", "/f.txt").status, 200);
  // Class 2 in the DAV header is how a server announces that it supports locks.
  EXPECT_EQ(dav("OPTIONS", "/f.txt").headers["dav"], "1, 2");
  const auto found = discovery("/f.txt");
  EXPECT_NE(found.find("<D:locktoken><D:href>" + token + "</D:href></D:locktoken>"), std::string::npos) << found;
  EXPECT_NE(found.find("<D:lockroot><D:href>/f.txt</D:href></D:lockroot>"), std::string::npos) << found;
  // A copy of a locked file needs no token, and the copy is not locked.
  ASSERT_EQ(dav("COPY", "/f.txt", "Destination: " + url() + "/copy.txt\r\n").status, 201);
  EXPECT_EQ(discovery("/copy.txt").find("activelock"), std::string::npos);
  // 204 without any token shows that the copy is free, and not merely that its discovery lists
  // nothing.
  EXPECT_EQ(dav("PUT", "/copy.txt", "", "x").status, 204);

  // A lock outlives a stop and start of the server.
  ASSERT_EQ(call("webdav_daemon_stop"), "Success");
  ASSERT_EQ(call("webdav_daemon_start"), "Success");
  // The refusal shows that the lock is still held, and the next line that its old token still
  // opens it.
  EXPECT_EQ(dav("PUT", "/f.txt", "", "x").status, 423);
  EXPECT_EQ(dav("PUT", "/f.txt", submits("/f.txt", token), "x").status, 204);
}

TEST_F(WebdavLocks, LockRefreshUnlockAndWhereLocksGo) {
  ASSERT_EQ(dav("MKCOL", "/coll").status, 201);
  ASSERT_EQ(dav("PUT", "/coll/member.txt", "", "m").status, 201);
  // The owner comes back as it was sent; the timeout is an hour at most.
  const auto granted = dav("LOCK", "/coll/", "Timeout: Infinite\r\n",
                           lockinfo("exclusive", "<D:owner><D:href>mailto:me@example.com</D:href></D:owner>"));
  // 200 rather than 201, since the collection was there already.
  ASSERT_EQ(granted.status, 200);
  const std::string header = granted.headers.at("lock-token");
  const std::string token = header.substr(1, header.size() - 2);
  EXPECT_NE(granted.body.find("<D:owner xmlns:D=\"DAV:\"><D:href>mailto:me@example.com</D:href></D:owner>"),
            std::string::npos)
      << granted.body;
  // The request asked for Infinite and gets the cap of 3600 seconds.
  EXPECT_NE(granted.body.find("<D:timeout>Second-3600</D:timeout>"), std::string::npos) << granted.body;
  // The request carried no Depth header, so infinity is the default and the lock covers the
  // members as well.
  EXPECT_NE(granted.body.find("<D:depth>infinity</D:depth>"), std::string::npos) << granted.body;
  // Another lock in its scope conflicts.
  const auto conflict = dav("LOCK", "/coll/member.txt", "Depth: 0\r\n", lockinfo("shared"));
  // Even a shared lock is refused below an exclusive one. The answer names the root as /coll,
  // without the trailing slash that the LOCK was sent with.
  EXPECT_EQ(conflict.status, 423);
  EXPECT_NE(conflict.body.find("<D:no-conflicting-lock><D:href>/coll</D:href>"), std::string::npos) << conflict.body;
  // A new member is in its scope.
  EXPECT_EQ(dav("PUT", "/coll/new.txt", submits("/coll/", token), "n").status, 201);
  EXPECT_NE(discovery("/coll/new.txt").find(token), std::string::npos);
  EXPECT_EQ(dav("PUT", "/coll/new.txt", "", "n").status, 423);

  // A refresh through a member, naming one token.
  const auto refreshed = dav("LOCK", "/coll/member.txt", "If: (<" + token + ">)\r\nTimeout: Second-100\r\n");
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_NE(refreshed.body.find("<D:timeout>Second-100</D:timeout>"), std::string::npos) << refreshed.body;
  // No new lock was made, so no token is handed out.
  EXPECT_EQ(refreshed.headers.count("lock-token"), 0u);
  // The token is real, but its lock does not cover /elsewhere, so the condition fails.
  EXPECT_EQ(dav("LOCK", "/elsewhere", "If: (<" + token + ">)\r\n").status, 412);
  // A refresh must name exactly one token. With two, or with neither a token nor a body as on the
  // next line, the request is malformed.
  EXPECT_EQ(dav("LOCK", "/coll/", "If: (<" + token + ">) (<opaquelocktoken:other>)\r\n").status, 400);
  EXPECT_EQ(dav("LOCK", "/coll/").status, 400);

  // UNLOCK from outside the scope, or of a token that is no lock, fails.
  EXPECT_EQ(dav("UNLOCK", "/", "Lock-Token: <" + token + ">\r\n").status, 409);
  EXPECT_EQ(dav("UNLOCK", "/coll/", "Lock-Token: <opaquelocktoken:foobar>\r\n").status, 409);
  // The token is right but lacks its angle brackets, which makes the header malformed: 400, not
  // 409.
  EXPECT_EQ(dav("UNLOCK", "/coll/", "Lock-Token: " + token + "\r\n").status, 400);
  // Unlocking through a member removes the whole lock, as the next PUT to another member without a
  // token shows.
  EXPECT_EQ(dav("UNLOCK", "/coll/member.txt", "Lock-Token: <" + token + ">\r\n").status, 204);
  EXPECT_EQ(dav("PUT", "/coll/new.txt", "", "n").status, 204);

  // LOCK of an unmapped URL makes an empty file that stays.
  const std::string made = lock("/coll/made.txt");
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(dav("GET", "/coll/made.txt").status, 200);
  EXPECT_EQ(dav("GET", "/coll/made.txt").body, "");
  // The parent does not exist, so there is nowhere to make the empty file.
  EXPECT_EQ(dav("LOCK", "/nowhere/x.txt", "", lockinfo("exclusive")).status, 409);
  // MOVE takes no lock along, and leaves none behind.
  ASSERT_EQ(dav("MOVE", "/coll/made.txt", "Destination: " + url() + "/moved.txt\r\n" + submits("/coll/made.txt", made))
                .status,
            201);
  EXPECT_EQ(discovery("/moved.txt").find("activelock"), std::string::npos);
  // 201 shows two things at once: the move emptied the path, and the lock did not stay behind to
  // answer 423.
  ASSERT_EQ(dav("PUT", "/coll/made.txt", "", "again").status, 201);
  EXPECT_EQ(discovery("/coll/made.txt").find("activelock"), std::string::npos);
  // DELETE takes its locks along: a file made again at the path is free.
  const std::string doomed = lock("/coll/new.txt");
  // Deleting the collection needs the token of the lock on its member, because that member goes
  // too.
  ASSERT_EQ(dav("DELETE", "/coll/", submits("/coll/new.txt", doomed)).status, 204);
  ASSERT_EQ(dav("MKCOL", "/coll").status, 201);
  EXPECT_EQ(dav("PUT", "/coll/new.txt", "", "free").status, 201);

  // Shared locks live side by side; an exclusive one does not join them.
  const std::string one = lock("/coll/new.txt", "0", "shared");
  const std::string two = lock("/coll/new.txt", "0", "shared");
  EXPECT_FALSE(one.empty());
  EXPECT_FALSE(two.empty());
  // The helper gives an empty token when the lock is refused.
  EXPECT_TRUE(lock("/coll/new.txt").empty());
  // One of the two shared tokens is enough; the holder of the other lock need not take part.
  EXPECT_EQ(dav("PUT", "/coll/new.txt", submits("/coll/new.txt", two), "x").status, 204);
}

TEST_F(WebdavLocks, IfHeaders) {
  ASSERT_EQ(dav("PUT", "/lockme", "", "x").status, 201);
  ASSERT_EQ(dav("PUT", "/notlocked", "", "x").status, 201);
  ASSERT_EQ(dav("MKCOL", "/lockcoll").status, 201);
  const std::string t = lock("/lockme");
  // The second lock covers a whole collection, for the cases whose condition is tagged with the
  // folder and not the target.
  const std::string tc = lock("/lockcoll/", "infinity");
  ASSERT_FALSE(t.empty());
  ASSERT_FALSE(tc.empty());
  struct Case {
    const char* what;
    const char* path;
    std::string header;  // E stands for the path's current entity tag, F for another one
    int status;
  };
  // Lists in parentheses are alternatives, and the conditions inside one list must all hold.
  // <DAV:no-lock> matches no lock, so Not <DAV:no-lock> holds everywhere. 412 means that no list
  // held. 423 means that the header held but submitted no valid token: with the corrupt token the
  // second list is true, yet the lock still refuses the PUT.
  const Case cases[] = {
      {"token and tag", "/lockme", "(<" + t + "> [E])", 204},
      {"no-lock and tag", "/lockme", "(<DAV:no-lock> [E])", 412},
      {"token, or not no-lock", "/lockme", "(<" + t + ">) (Not <DAV:no-lock>)", 204},
      {"a corrupt token, or not no-lock", "/lockme", "(<" + t + "x>) (Not <DAV:no-lock>)", 423},
      {"token and tag, or not no-lock and tag", "/lockme", "(<" + t + "> [E]) (Not <DAV:no-lock> [E])", 204},
      {"another tag twice", "/lockme", "(<" + t + "> [F]) (Not <DAV:no-lock> [F])", 412},
      {"no-lock on an unlocked file", "/notlocked", "(<DAV:no-lock>)", 412},
      {"tagged with the file", "/lockme", "<" + url() + "/lockme> (<" + t + ">)", 204},
      {"tagged with the collection", "/lockcoll/lockme.txt", "<" + url() + "/lockcoll/> (<" + tc + ">)", 201},
      {"tagged with an absolute path", "/lockme", "</lockme> (<" + t + ">)", 204},
      {"an unmapped tag: no tag holds", "/notlocked", "</nothing> ([E])", 412},
      {"an unmapped tag: Not holds", "/notlocked", "</nothing> (Not [E])", 204},
      {"a tag on another server", "/notlocked", "<http://elsewhere.example/x> (Not <DAV:no-lock>)", 204},
      // Malformed.
      {"an open list", "/lockme", "(", 400},
      {"an open token", "/lockme", "(<a", 400},
      {"an open tag", "/lockme", "([\"x\"", 400},
      {"tagged after untagged", "/lockme", "(<" + t + ">) </lockme> (<" + t + ">)", 400},
      {"a tag that names no path", "/lockme", "<" + url() + "/%zz> (<" + t + ">)", 400},
  };
  for (const auto& c : cases) {
    std::string header = c.header;
    // Read anew for each case, because the PUTs of earlier cases may have changed the file and
    // with it the tag.
    const std::string current = etag(c.path);
    // Replaces every occurrence, as some headers use the tag in two lists. The loop ends because
    // the inserted tag is quoted and so cannot form "[E]" again. For the </nothing> cases it is
    // still the tag of /notlocked, a real tag that the unmapped path does not have.
    for (auto at = header.find("[E]"); at != std::string::npos; at = header.find("[E]"))
      header.replace(at, 3, "[" + current + "]");
    for (auto at = header.find("[F]"); at != std::string::npos; at = header.find("[F]"))
      header.replace(at, 3, "[\"1-other\"]");
    EXPECT_EQ(dav("PUT", c.path, "If: " + header + "\r\n", "y").status, c.status) << c.what << ": " << header;
  }

  // A DELETE of a file in a locked collection, its list about the
  // collection.
  ASSERT_EQ(dav("MKCOL", "/papers").status, 201);
  ASSERT_EQ(dav("PUT", "/papers/rfc2518.txt", "", "old").status, 201);
  const std::string papers = lock("/papers/", "infinity");
  EXPECT_EQ(dav("DELETE", "/papers/rfc2518.txt").status, 423);
  // The condition is checked against /papers/, where the lock is rooted, while the request deletes
  // a member.
  EXPECT_EQ(dav("DELETE", "/papers/rfc2518.txt", "If: <" + url() + "/papers/> (<" + papers + ">)\r\n").status, 204);
}

}  // namespace
}  // namespace zarnu::testing
