// The WebDAV server in this process, over the client files API and a
// Kubo-compatible node of its own, driven by a raw HTTP/1.1 client: what
// happens to uploads that are cut, stalled or doubled, to request bodies
// the server does not read, to downloads from a node that is slow or falls
// silent, and to the dates that conditional requests go by.
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/messages/messages.h"
#include "protocol/src/helper/helper.h"
#include "protocol/tests/client/files/holding_node.h"
#include "tests/support/raw_http2.h"
#include "webdav/src/dav/headers.h"
#include "webdav/tests/server_fixture.h"

namespace zarnu_webdav {
namespace {

using zarnu_protocol::client::files::sealing::kChunkSize;
using zarnu_protocol::client::files::sealing::kSealedChunkSize;
using zarnu_protocol::client::files::testing::HoldingNode;
using zarnu_webdav::testing::Answer;
using zarnu_webdav::testing::Client;
using zarnu_webdav::testing::eventually;
using zarnu_webdav::testing::WebdavServer;

TEST_F(WebdavServer, APausedUploadSealsChunksAsTheyComeAndIsDroppedAfterTheBound) {
  Client client(port_);
  const std::string first = zarnu_kubo::testing::chacha_bytes(5 * kChunkSize, "paused");
  ASSERT_TRUE(client.send(client.request("PUT", "/paused.bin", "", 8 * kChunkSize) + first));
  ASSERT_TRUE(eventually([&] { return entry_at("/paused.bin").has_value(); }));
  const auto eid = entry_at("/paused.bin")->id;
  // Four chunks and more lie sealed in the node while the client pauses.
  EXPECT_TRUE(eventually([&] { return mfs_holds(eid, 4 * (kChunkSize + 16)); }));
  // The bound passes: the writer, its MFS file and the file it made go.
  EXPECT_TRUE(client.ended());
  EXPECT_TRUE(eventually([&] { return open_files() == 0; }));
  EXPECT_FALSE(entry_at("/paused.bin"));
  EXPECT_NE(node().post("files/stat?arg=%2F" + std::to_string(eid)).status, 200);
}

TEST_F(WebdavServer, AnUploadCutShortChangesNothing) {
  const std::string old_content = "the content before";
  ASSERT_EQ(put("/kept.txt", old_content).status, 201);
  const std::string part = zarnu_kubo::testing::chacha_bytes(2 * kChunkSize, "cut");
  struct Case {
    const char* path;
    bool hang_up;  // else: end the body early but keep reading
  };
  for (const Case c :
       {Case{"/new-a.bin", true}, Case{"/new-b.bin", false}, Case{"/kept.txt", true}, Case{"/kept.txt", false}}) {
    Client client(port_);
    ASSERT_TRUE(client.send(client.request("PUT", c.path, "", 4 * kChunkSize) + part));
    // The upload is under way when its client goes.
    ASSERT_TRUE(eventually([&] { return open_files() == 1; })) << c.path;
    if (c.hang_up) {
      client.close();
    } else {
      client.end_sending();
      const Answer answer = client.response();
      EXPECT_TRUE(answer.status == 0 || answer.status == 400) << c.path << " " << answer.status;
      client.close();
    }
    EXPECT_TRUE(eventually([&] { return open_files() == 0; })) << c.path;
    if (std::string(c.path) == "/kept.txt") {
      EXPECT_EQ(get("/kept.txt").body, old_content);
    } else {
      EXPECT_FALSE(entry_at(c.path)) << c.path;
    }
  }
  // Broken chunked framing ends the same way.
  Client client(port_);
  ASSERT_TRUE(client.send(client.request("PUT", "/chunked.bin", "Transfer-Encoding: chunked\r\n", std::nullopt) +
                          "5\r\nhello\r\nzz\r\n"));
  EXPECT_EQ(client.response().status, 400);
  EXPECT_TRUE(eventually([&] { return open_files() == 0; }));
  EXPECT_FALSE(entry_at("/chunked.bin"));
}

// A body under a transfer coding other than chunked would be read as the
// next request, and the request as one without a body: the upload
// emptied its file and the "body" ran as a request of its own.
TEST_F(WebdavServer, RequestsWhoseFramingOrHostIsInDoubtEndTheConnection) {
  ASSERT_EQ(put("/kept.txt", "original").status, 201);
  ASSERT_EQ(put("/other.txt", "other").status, 201);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string smuggled = "DELETE /other.txt HTTP/1.1\r\n" + host + "\r\n";
  const std::pair<const char*, int> codings[] = {
      {"gzip", 400}, {"identity", 400}, {"chunked, gzip", 400}, {"gzip, chunked", 501}};
  for (const auto& [coding, status] : codings) {
    Client client(port_);
    ASSERT_TRUE(client.send(
        client.request("PUT", "/kept.txt", "Transfer-Encoding: " + std::string(coding) + "\r\n", std::nullopt) +
        smuggled));
    const Answer answer = client.response();
    EXPECT_EQ(answer.status, status) << coding;
    EXPECT_FALSE(answer.keep_alive) << coding;
    EXPECT_TRUE(client.ended()) << coding;
  }
  EXPECT_EQ(get("/kept.txt").body, "original");
  EXPECT_EQ(get("/other.txt").body, "other");

  // HTTP/1.1 names exactly one host; HTTP/1.0 may name none, but not two.
  const std::pair<std::string, int> hosts[] = {
      {"GET /kept.txt HTTP/1.1\r\n\r\n", 400},
      {"GET /kept.txt HTTP/1.1\r\n" + host + "Host: elsewhere.example\r\n\r\n", 400},
      {"GET /kept.txt HTTP/1.0\r\n\r\n", 200},
      {"GET /kept.txt HTTP/1.0\r\n" + host + "Host: elsewhere.example\r\n\r\n", 400},
  };
  for (const auto& [request, status] : hosts) {
    Client client(port_);
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(client.response().status, status) << request;
  }
}

TEST_F(WebdavServer, AFileIsNeverServedAsAPageOfThisOrigin) {
  for (const char* path : {"/page.html", "/image.svg", "/data.bin"}) {
    ASSERT_EQ(put(path, "<script>fetch('/', {method: 'DELETE'})</script>").status, 201) << path;
    const Answer answer = get(path);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.headers.at("content-security-policy"), "sandbox") << path;
    EXPECT_EQ(answer.headers.at("x-content-type-options"), "nosniff") << path;
  }
}

// A GET whose content does not come (the node takes the request and never
// answers, as for content that no peer serves) is answered 504 once the
// files API gives the node up, before any header went out; over HTTP/1.1
// and HTTP/2 alike. Here the file's first chunk comes and its second does
// not.
TEST_F(WebdavServer, AGetWhoseContentDoesNotComeIsAGatewayTimeout) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(2 * kChunkSize, "distant");
  ASSERT_EQ(put("/distant.bin", content).status, 201);
  HoldingNode holding(node().port(), HoldingNode::cats_from(kSealedChunkSize));
  testing::Files files(holding.ipfs(), std::chrono::seconds(1));
  const auto port = zarnu::testing::free_port();
  const auto distant = serve(files, port);
  ASSERT_TRUE(distant);
  const std::string second_chunk = "bytes=" + std::to_string(kChunkSize) + "-";
  {
    Client client(port);
    client.send(client.request("GET", "/distant.bin", "Range: " + second_chunk + "\r\n", std::nullopt));
    EXPECT_EQ(client.response().status, 504);
    client.send(client.request("GET", "/distant.bin", "Range: bytes=0-99\r\n", std::nullopt));
    const Answer served = client.response();
    EXPECT_EQ(served.status, 206);
    EXPECT_EQ(served.body, content.substr(0, 100));
  }
  {
    zarnu::testing::RawHttp2 client(port);
    EXPECT_EQ(client.answer(client.open("GET", "/distant.bin", {{"range", second_chunk}})).status, 504);
    const auto served = client.answer(client.open("GET", "/distant.bin", {{"range", "bytes=0-99"}}));
    EXPECT_EQ(served.status, 206);
    EXPECT_EQ(served.body, content.substr(0, 100));
  }
  EXPECT_TRUE(eventually([&] { return run(files.open_count()) == 0; }));
  distant->shut_down();
  run(distant->finished());
}

// The node bound is on silence too: a GET whose first chunk comes over a
// link far slower than the bound allows for the whole of it (1 MiB over
// some 3 s, a bound of 1 s) is served whole; one whose node stops in the
// middle of that chunk is answered 504 a bound after the last byte came.
TEST_F(WebdavServer, AGetOverASlowNodeIsServedWholeAndOneWhoseNodeStopsIsAGatewayTimeout) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(kChunkSize + 100, "trickled");
  ASSERT_EQ(put("/far.bin", content).status, 201);
  const auto bound = std::chrono::seconds(1);
  HoldingNode::Pace slow{HoldingNode::cats(), 36 * 1024, std::chrono::milliseconds(100), std::nullopt};
  {
    HoldingNode trickling(node().port(), HoldingNode::nothing(), slow);
    testing::Files files(trickling.ipfs(), bound);
    const auto port = zarnu::testing::free_port();
    const auto far = serve(files, port);
    ASSERT_TRUE(far);
    const Answer served = get("/far.bin", port);
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.body == content) << served.body.size() << " bytes";
    far->shut_down();
    run(far->finished());
  }
  {
    auto stopping = slow;
    stopping.silent_after = 600 * 1024;
    HoldingNode trickling(node().port(), HoldingNode::nothing(), stopping);
    testing::Files files(trickling.ipfs(), bound);
    const auto port = zarnu::testing::free_port();
    const auto far = serve(files, port);
    ASSERT_TRUE(far);
    EXPECT_EQ(get("/far.bin", port).status, 504);
    const auto answered_at = std::chrono::steady_clock::now();
    const auto silent_since = trickling.silent_since();
    ASSERT_TRUE(silent_since);
    EXPECT_GE(answered_at - *silent_since, bound);
    EXPECT_TRUE(eventually([&] { return run(files.open_count()) == 0; }));
    far->shut_down();
    run(far->finished());
  }
}

// A local change never moves a file's Last-Modified back, not even after a
// version pulled from a member whose clock runs an hour ahead of ours: a
// client that saw that version's date is told the file changed since, and
// a write made on the condition that it did not is refused.
TEST_F(WebdavServer, ALocalChangeAfterAVersionStampedAheadIsNewerStill) {
  ASSERT_EQ(put("/notes.txt", "one").status, 201);
  // What a pull of the member's version leaves: the same content under the
  // member's vid and stamp, current.
  const auto entry = *entry_at("/notes.txt");
  const auto ours = current_version(entry.id);
  const auto ahead = zarnu_protocol::helper::now_seconds() + 3600;
  zarnu_protocol::client::messages::Change change;
  change.set_path("/notes.txt");
  change.set_vid("pulled01");
  change.set_cid(ours.cid);
  change.set_key(std::string(ours.key.begin(), ours.key.end()));
  change.set_size(ours.size);
  change.set_uid(std::string(16, 'm'));
  change.set_timestamp(ahead);
  ASSERT_TRUE(zarnu_protocol::client::files::entries::add_version_inner(entry.id, change));
  ASSERT_TRUE(zarnu_protocol::client::data::entry::update_content(entry.id, ours.size, ahead));
  const Answer pulled = get("/notes.txt");
  ASSERT_EQ(pulled.body, "one");
  const std::string seen = pulled.headers.at("last-modified");

  ASSERT_EQ(put("/notes.txt", "two").status, 204);
  Client client(port_);
  client.send(client.request("GET", "/notes.txt", "If-Modified-Since: " + seen + "\r\n", std::nullopt));
  const Answer changed = client.response();
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "two");
  EXPECT_GT(dav::parse_http_date(changed.headers.at("last-modified")), dav::parse_http_date(seen));
  client.send(client.request("PUT", "/notes.txt", "If-Unmodified-Since: " + seen + "\r\n", 5, "three"));
  EXPECT_EQ(client.response().status, 412);
  EXPECT_EQ(get("/notes.txt").body, "two");
}

// The bound is on a stall, not on the time a chunk takes to come: this
// client needs longer than the bound (4 s here) for one chunk, and never
// stops.
TEST_F(WebdavServer, ASlowButSteadyUploadIsTakenWhole) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(kChunkSize + 64 * 1024, "steady");
  Client client(port_);
  ASSERT_TRUE(client.send(client.request("PUT", "/steady.bin", "", content.size())));
  for (std::size_t at = 0; at < content.size(); at += 64 * 1024) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(client.send(content.substr(at, 64 * 1024))) << at;
  }
  EXPECT_EQ(client.response().status, 201);
  EXPECT_EQ(get("/steady.bin").body, content);
}

TEST_F(WebdavServer, ASecondUploadOfAFileBeingWrittenIsRefused) {
  ASSERT_EQ(put("/doc.txt", "version one").status, 201);
  const std::string content = zarnu_kubo::testing::chacha_bytes(kChunkSize + 77, "two");
  Client first(port_);
  ASSERT_TRUE(first.send(first.request("PUT", "/doc.txt", "", content.size()) + content.substr(0, 1000)));
  ASSERT_TRUE(eventually([&] { return open_files() == 1; }));
  const Answer second = put("/doc.txt", "would mix in");
  EXPECT_EQ(second.status, 423);
  // Readers meanwhile get the content last recorded.
  EXPECT_EQ(get("/doc.txt").body, "version one");
  ASSERT_TRUE(first.send(content.substr(1000)));
  EXPECT_EQ(first.response().status, 204);
  EXPECT_EQ(get("/doc.txt").body, content);
}

TEST_F(WebdavServer, ALockGrantedDuringAnUploadKeepsItFromBeingRecorded) {
  ASSERT_EQ(put("/held.txt", "the content before").status, 201);
  const std::string content = zarnu_kubo::testing::chacha_bytes(kChunkSize + 77, "late");
  const std::string lockinfo =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "</D:lockinfo>";
  // An upload over a file, and one that makes it (the lock is then on the
  // file the upload's open made).
  for (const std::string path : {"/held.txt", "/made.txt"}) {
    Client uploader(port_);
    ASSERT_TRUE(uploader.send(uploader.request("PUT", path, "", content.size()) + content.substr(0, 1000)));
    ASSERT_TRUE(eventually([&] { return open_files() == 1; })) << path;
    Client locker(port_);
    ASSERT_TRUE(locker.send(locker.request("LOCK", path, "", lockinfo.size(), lockinfo)));
    ASSERT_EQ(locker.response().status, 200) << path;
    ASSERT_TRUE(uploader.send(content.substr(1000)));
    EXPECT_EQ(uploader.response().status, 423) << path;
    EXPECT_TRUE(eventually([&] { return open_files() == 0; })) << path;
  }
  EXPECT_EQ(get("/held.txt").body, "the content before");
  EXPECT_FALSE(entry_at("/made.txt"));
}

TEST_F(WebdavServer, ALockWithAnOwnerPastTheBoundIsRefused) {
  ASSERT_EQ(put("/owned.txt", "x").status, 201);
  const std::string lockinfo =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype>"
      "<D:write/></D:locktype><D:owner>" +
      std::string(8 * 1024, 'o') + "</D:owner></D:lockinfo>";
  Client client(port_);
  ASSERT_TRUE(client.send(client.request("LOCK", "/owned.txt", "", lockinfo.size(), lockinfo)));
  const Answer refused = client.response();
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("lock owner"), std::string::npos);
  // Nothing was granted: an exclusive lock is free to take.
  const std::string exclusive =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "</D:lockinfo>";
  ASSERT_TRUE(client.send(client.request("LOCK", "/owned.txt", "", exclusive.size(), exclusive)));
  EXPECT_EQ(client.response().status, 200);
}

TEST_F(WebdavServer, ContinueIsSentOnlyForABodyThatWillBeRead) {
  Client refused(port_);
  ASSERT_TRUE(refused.send(refused.request("PUT", "/no/parent.txt", "Expect: 100-continue\r\n", 10)));
  const Answer conflict = refused.response();
  EXPECT_EQ(conflict.status, 409);
  EXPECT_FALSE(conflict.keep_alive);

  Client accepted(port_);
  ASSERT_TRUE(accepted.send(accepted.request("PUT", "/ten.txt", "Expect: 100-continue\r\n", 10)));
  EXPECT_EQ(accepted.response().status, 100);
  ASSERT_TRUE(accepted.send("0123456789"));
  EXPECT_EQ(accepted.response().status, 201);
  EXPECT_EQ(get("/ten.txt").body, "0123456789");
}

TEST_F(WebdavServer, AnUnreadBodyIsDrainedOrTheConnectionEnds) {
  Client client(port_);
  ASSERT_TRUE(client.send(client.request("MKCOL", "/c", "", 8, "afafafaf")));
  const Answer refused = client.response();
  EXPECT_EQ(refused.status, 415);
  EXPECT_TRUE(refused.keep_alive);
  // The next request on the same connection is read from its own start.
  ASSERT_TRUE(client.send(client.request("MKCOL", "/c", "", std::nullopt)));
  EXPECT_EQ(client.response().status, 201);

  // Past the drain limit the connection ends after the answer.
  const std::string big(256 * 1024, 'x');
  ASSERT_TRUE(client.send(client.request("MKCOL", "/d", "", big.size(), big)));
  const Answer closing = client.response();
  EXPECT_EQ(closing.status, 415);
  EXPECT_FALSE(closing.keep_alive);
  EXPECT_TRUE(client.ended());
}

TEST_F(WebdavServer, ShuttingDownFinishesTheRequestInProgress) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(3 * kChunkSize, "drain");
  ASSERT_EQ(put("/big.bin", content).status, 201);
  Client idle(port_);
  Client busy(port_);
  ASSERT_TRUE(busy.send(busy.request("PUT", "/late.bin", "", 10) + "01234"));
  ASSERT_TRUE(eventually([&] { return open_files() == 1; }));
  server_->shut_down();
  EXPECT_TRUE(idle.ended());
  ASSERT_TRUE(busy.send("56789"));
  const Answer done = busy.response();
  EXPECT_EQ(done.status, 201);
  EXPECT_FALSE(done.keep_alive);
  EXPECT_TRUE(busy.ended());
  run(server_->finished());
  EXPECT_THROW(Client{port_}, boost::system::system_error);
}

}  // namespace
}  // namespace zarnu_webdav
