// The WebDAV server of the real daemon, over its Kubo-compatible node:
// the two commands through the server's life, content in and out, clients
// that stall, COPY and MOVE, and requests that are refused.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/blackbox/kubo_node.h"
#include "tests/blackbox/webdav_daemon.h"
#include "tests/support/raw_http.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using zarnu_kubo::testing::chacha_bytes;

constexpr std::size_t kChunk = 1024 * 1024;

class Webdav : public WebdavDaemon {
 protected:
  // The node and the WebDAV server running.
  void start_all() {
    start_node();
    ASSERT_EQ(call("webdav_daemon_start"), "Success");
  }

  RawAnswer request(const std::string& method, const std::string& target, const std::string& fields = "",
                    const std::optional<std::string>& body = std::nullopt) {
    RawHttp client(ports_.webdav);
    client.send(
        client.request(method, target, fields, body ? std::optional(body->size()) : std::nullopt, body.value_or("")));
    return client.response(method == "HEAD");
  }
  int status(const std::string& method, const std::string& target, const std::string& fields = "") {
    return request(method, target, fields).status;
  }
  std::string get(const std::string& path) { return request("GET", path).body; }
  int put(const std::string& path, const std::string& content) { return request("PUT", path, "", content).status; }
  // The file's content as files_get exports it.
  std::string exported(const std::string& path) {
    const auto local = dir_.path() / "exported";
    std::filesystem::remove(local);
    const std::string done = call("files_get", {{"FilesGet", {{"source", path}, {"dest", local.string()}}}});
    if (done != "Success") return done;
    return read_file(local);
  }
  bool refused() {
    try {
      RawHttp client(ports_.webdav);
      return false;
    } catch (const boost::system::system_error&) {
      return true;
    }
  }
  std::size_t lines(const std::string& text) {
    const std::string output = daemon_->output();
    std::size_t count = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
    return count;
  }
  // The output reaches the daemon's pipe after the reply reaches us: a line
  // the reply promises is waited for.
  bool reaches(const std::string& text, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lines(text) < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines(text) >= count;
  }
};

TEST_F(Webdav, StartAndStopThroughTheServersLife) {
  const std::string listening = "WebDAV | Listening on 127.0.0.1:" + std::to_string(ports_.webdav);
  EXPECT_EQ(call("webdav_daemon_stop"), "Failure: [E40000] webdav daemon process is not running");
  // Another program holds the port on either loopback address: the start
  // says so, and no line claims a listener.
  for (const auto& address :
       {asio::ip::address(asio::ip::address_v4::loopback()), asio::ip::address(asio::ip::address_v6::loopback())}) {
    asio::io_context context;
    tcp::acceptor holder(context);
    boost::system::error_code ec;
    holder.open(tcp::endpoint(address, 0).protocol(), ec);
    if (!ec) holder.bind({address, ports_.webdav}, ec);
    if (!ec) holder.listen(1, ec);
    if (ec && address.is_v6()) continue;  // a machine without IPv6 loopback
    ASSERT_FALSE(ec) << address;
    EXPECT_EQ(call("webdav_daemon_start"),
              "Failure: [E40002] Networking or low-level protocol error: Address already in use (os error 98)")
        << address;
    EXPECT_EQ(call("webdav_daemon_stop"), "Failure: [E40001] send failed because receiver is gone") << address;
    EXPECT_EQ(lines(listening), 0u) << address;
  }
  // start, stop, start: the same port again.
  EXPECT_EQ(call("webdav_daemon_start", {{"FilesLs", {{"path", "/"}}}}), "Success");
  EXPECT_TRUE(reaches(listening, 1));
  EXPECT_EQ(lines(listening), 1u);
  EXPECT_EQ(status("OPTIONS", "/"), 200);
  EXPECT_EQ(call("webdav_daemon_stop"), "Success");
  EXPECT_TRUE(refused());
  EXPECT_EQ(call("webdav_daemon_start"), "Success");
  EXPECT_EQ(status("OPTIONS", "/"), 200);

  // A start while serving: the earlier server drains (its idle connection
  // ends), the later one serves, and a stop reaches the later one.
  RawHttp idle(ports_.webdav);
  EXPECT_EQ(call("webdav_daemon_start"), "Success");
  EXPECT_TRUE(idle.ended());
  EXPECT_EQ(status("OPTIONS", "/"), 200);
  EXPECT_EQ(call("webdav_daemon_stop"), "Success");
  EXPECT_TRUE(refused());
}

TEST_F(Webdav, ASecondStopWaitsForTheDownloadThatRuns) {
  start_all();
  const std::string content = chacha_bytes(24 * kChunk + 11, "download");
  ASSERT_EQ(put("/big.bin", content), 201);
  RawHttp download(ports_.webdav, 4096);
  ASSERT_TRUE(download.send(download.request("GET", "/big.bin", "", std::nullopt)));
  ASSERT_EQ(download.response_header().status, 200);
  std::string got = download.read_body(kChunk);

  EXPECT_EQ(call("webdav_daemon_stop"), "Success");
  EXPECT_TRUE(refused());
  const std::string asked = "Command: webdav_daemon_stop   Param: None";
  const std::string answered = "Command: webdav_daemon_stop   Output: ";
  // The first stop's two lines.
  ASSERT_TRUE(reaches(answered, 1));
  const std::size_t before = lines(answered);
  const std::size_t asked_before = lines(asked);
  auto second = std::async(std::launch::async, [this] { return call("webdav_daemon_stop"); });
  // The second stop runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lines(asked) == asked_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines(asked), asked_before + 1);
  got += download.read_body(12 * kChunk);
  // Half way through the download the second stop has not answered.
  EXPECT_EQ(lines(answered), before);
  got += download.read_body(content.size());
  EXPECT_TRUE(got == content) << got.size();
  EXPECT_EQ(second.get(), "Success");
  EXPECT_EQ(call("webdav_daemon_stop"), "Failure: [E40001] send failed because receiver is gone");
}

TEST_F(Webdav, ContentGoesInAndComesOutWhole) {
  start_all();
  struct Case {
    const char* path;
    std::size_t size;
    bool chunked;
  };
  for (const Case c : {Case{"/big.bin", 3 * kChunk + 5, false}, Case{"/chunked.bin", 2 * kChunk + 3, true},
                       Case{"/empty.bin", 0, false}, Case{"/chunk.bin", kChunk, false}}) {
    const std::string content = chacha_bytes(c.size, c.path);
    RawHttp client(ports_.webdav);
    if (c.chunked) {
      // As Finder sends it: no length, the pieces in chunked framing.
      std::string body;
      for (std::size_t at = 0; at < content.size(); at += 300000) {
        const std::string piece = content.substr(at, 300000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        body += size + piece + "\r\n";
      }
      body += "0\r\n\r\n";
      client.send(client.request("PUT", c.path, "Transfer-Encoding: chunked\r\n", std::nullopt, body));
    } else {
      client.send(client.request("PUT", c.path, "", content.size(), content));
    }
    EXPECT_EQ(client.response().status, 201) << c.path;
    EXPECT_TRUE(get(c.path) == content) << c.path;
    EXPECT_TRUE(exported(c.path) == content) << c.path;
    const auto head = request("HEAD", c.path);
    EXPECT_EQ(head.headers.at("content-length"), std::to_string(c.size)) << c.path;
    EXPECT_EQ(head.body, "");
  }

  // Entity tags follow the content, also for new content of the same size
  // within the same second.
  ASSERT_EQ(put("/e.txt", "aaaa"), 201);
  const std::string first_tag = request("HEAD", "/e.txt").headers.at("etag");
  ASSERT_EQ(put("/e.txt", "bbbb"), 204);
  const auto now = request("GET", "/e.txt");
  const std::string tag = now.headers.at("etag");
  EXPECT_NE(tag, first_tag);
  EXPECT_EQ(now.headers.at("last-modified").size(), 29u);
  EXPECT_EQ(status("GET", "/e.txt", "If-None-Match: " + tag + "\r\n"), 304);
  EXPECT_EQ(status("GET", "/e.txt", "If-None-Match: " + first_tag + "\r\n"), 200);
  EXPECT_EQ(status("PUT", "/e.txt", "If-Match: " + first_tag + "\r\n"), 412);
  const auto part = request("GET", "/e.txt", "Range: bytes=1-2\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "bb");
  EXPECT_EQ(part.headers.at("content-range"), "bytes 1-2/4");
  const auto stale = request("GET", "/e.txt", "Range: bytes=1-2\r\nIf-Range: " + first_tag + "\r\n");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "bbbb");
  const auto past = request("GET", "/e.txt", "Range: bytes=10-\r\n");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers.at("content-range"), "bytes */4");
  // A download that stopped part way leaves nothing that a later upload
  // would pick up.
  EXPECT_EQ(request("GET", "/big.bin", "Range: bytes=0-99\r\n").body,
            chacha_bytes(3 * kChunk + 5, "/big.bin").substr(0, 100));
  ASSERT_EQ(put("/big.bin", "short"), 204);
  EXPECT_EQ(get("/big.bin"), "short");
}

TEST_F(Webdav, AStalledClientHoldsUpNobody) {
  start_all();
  const std::string large = chacha_bytes(16 * kChunk, "large");
  ASSERT_EQ(put("/large.bin", large), 201);
  // A download whose reader stops reading, and an upload whose writer
  // stops writing, both in the middle.
  RawHttp reader(ports_.webdav, 4096);
  ASSERT_TRUE(reader.send(reader.request("GET", "/large.bin", "", std::nullopt)));
  ASSERT_EQ(reader.response_header().status, 200);
  std::string read = reader.read_body(kChunk / 2);
  const std::string upload = chacha_bytes(4 * kChunk, "upload");
  RawHttp writer(ports_.webdav);
  ASSERT_TRUE(writer.send(writer.request("PUT", "/upload.bin", "", upload.size()) + upload.substr(0, 3 * kChunk / 2)));

  // Meanwhile other files come and go, through WebDAV and the commands.
  const std::string other = chacha_bytes(3 * kChunk, "other");
  EXPECT_EQ(put("/other.bin", other), 201);
  EXPECT_TRUE(get("/other.bin") == other);
  EXPECT_TRUE(get("/large.bin") == large);
  write_file(dir_.path() / "local.bin", other);
  EXPECT_EQ(
      call("files_add", {{"FilesAdd", {{"source", (dir_.path() / "local.bin").string()}, {"dest", "/added.bin"}}}}),
      "Success");
  EXPECT_TRUE(exported("/added.bin") == other);

  // Both stalled clients go on where they stopped.
  ASSERT_TRUE(writer.send(upload.substr(3 * kChunk / 2)));
  EXPECT_EQ(writer.response().status, 201);
  EXPECT_TRUE(get("/upload.bin") == upload);
  read += reader.read_body(large.size());
  EXPECT_TRUE(read == large) << read.size();
}

TEST_F(Webdav, CopyAndMoveNeverLeaveTwoEntriesOfOneName) {
  start_all();
  struct Case {
    const char* method;
    const char* source;
    const char* destination;
    const char* fields;
    int status;
    // What the destination holds afterwards: "S" or "D" for the source's
    // or the destination's file content, a listing for a directory, "-"
    // for nothing.
    const char* after;
  };
  const Case cases[] = {
      {"COPY", "src.txt", "new.txt", "", 201, "S"},
      {"COPY", "src.txt", "dest.txt", "", 204, "S"},
      {"COPY", "src.txt", "dest.txt", "Overwrite: F\r\n", 412, "D"},
      {"COPY", "src.txt", "destdir", "", 204, "S"},
      {"COPY", "src.txt", "destdir/", "Overwrite: F\r\n", 412, "[b.txt]"},
      {"COPY", "srcdir/", "newdir/", "", 201, "[a.txt]"},
      {"COPY", "srcdir/", "newdir/", "Depth: 0\r\n", 201, "[]"},
      {"COPY", "srcdir/", "dest.txt", "", 204, "[a.txt]"},
      {"COPY", "srcdir/", "destdir/", "", 204, "[a.txt]"},
      {"COPY", "srcdir/", "destdir/", "Overwrite: F\r\n", 412, "[b.txt]"},
      {"COPY", "srcdir/", "srcdir/inner/", "", 403, "-"},
      {"COPY", "src.txt", "src.txt", "", 403, "S"},
      {"COPY", "src.txt", "missing/x.txt", "", 409, "-"},
      {"COPY", "src.txt", "dest.txt/x.txt", "", 409, "-"},
      {"COPY", "srcdir/", "newdir/", "Depth: 1\r\n", 400, "-"},
      {"COPY", "nothing.txt", "new.txt", "", 404, "-"},
      {"MOVE", "src.txt", "new.txt", "", 201, "S"},
      {"MOVE", "src.txt", "dest.txt", "", 204, "S"},
      {"MOVE", "src.txt", "dest.txt", "Overwrite: F\r\n", 412, "D"},
      {"MOVE", "srcdir/", "destdir/", "", 204, "[a.txt]"},
      {"MOVE", "srcdir/", "dest.txt", "", 204, "[a.txt]"},
      {"MOVE", "srcdir/", "srcdir/sub/", "", 403, "-"},
      {"MOVE", "srcdir/a.txt", "srcdir", "", 403, "[a.txt]"},
      {"MOVE", "src.txt", "new.txt", "Depth: 0\r\n", 400, "-"},
      {"MOVE", "src.txt", "new.txt", "Overwrite: maybe\r\n", 400, "-"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string base = "/case" + std::to_string(i) + "/";
    ASSERT_EQ(status("MKCOL", base), 201);
    ASSERT_EQ(put(base + "src.txt", "S"), 201);
    ASSERT_EQ(put(base + "dest.txt", "D"), 201);
    ASSERT_EQ(status("MKCOL", base + "srcdir"), 201);
    ASSERT_EQ(put(base + "srcdir/a.txt", "A"), 201);
    ASSERT_EQ(status("MKCOL", base + "destdir"), 201);
    ASSERT_EQ(put(base + "destdir/b.txt", "B"), 201);
    const std::string where = std::string(c.method) + " " + c.source + " " + c.destination + " " + c.fields;
    EXPECT_EQ(status(c.method, base + c.source,
                     std::string("Destination: ") + url() + base + c.destination + "\r\n" + c.fields),
              c.status)
        << where;
    std::string dest = base + c.destination;
    if (dest.back() == '/') dest.pop_back();
    const std::string after = c.after;
    if (after == "-") {
      // Nothing at the destination.
    } else if (after.front() == '[') {
      std::string listing;
      for (const auto& name : names(dest)) listing += (listing.empty() ? "" : ",") + name;
      EXPECT_EQ("[" + listing + "]", after) << where;
    } else {
      EXPECT_EQ(get(dest), after) << where;
    }
    // No directory of the case holds two entries of one name.
    for (const std::string& dir : {base, base + "destdir", base + "srcdir", base + "newdir"}) {
      if (call("files_stat", {{"FilesStat", {{"path", dir}}}}).rfind("Failure", 0) == 0) continue;
      auto listed = names(dir);
      EXPECT_TRUE(std::adjacent_find(listed.begin(), listed.end()) == listed.end()) << where << " in " << dir;
    }
  }
  // The root neither moves, nor is copied, nor goes.
  EXPECT_EQ(status("MOVE", "/", "Destination: " + url() + "/x\r\n"), 403);
  EXPECT_EQ(status("COPY", "/", "Destination: " + url() + "/x\r\n"), 403);
  EXPECT_EQ(status("DELETE", "/"), 403);
  // A destination on another authority is another server's.
  EXPECT_EQ(
      status("COPY", "/case0/src.txt", "Destination: http://evil.example:" + std::to_string(ports_.webdav) + "/x\r\n"),
      502);
  EXPECT_EQ(status("COPY", "/case0/src.txt", "Destination: http://localhost:1/x\r\n"), 502);
}

TEST_F(Webdav, RefusedRequests) {
  start_all();
  const std::string port = std::to_string(ports_.webdav);
  struct Case {
    const char* what;
    std::string method, target, fields;
    int status;
  };
  const Case cases[] = {
      // Pages that rebound a name to our address, or call across origins.
      {"foreign Host", "OPTIONS", "/", "Host: evil.example:" + port + "\r\n", 403},
      {"Host on another port", "OPTIONS", "/", "Host: 127.0.0.1:1\r\n", 403},
      {"foreign Origin", "PROPFIND", "/", "Origin: http://evil.example\r\n", 403},
      {"null Origin", "PUT", "/x", "Origin: null\r\n", 403},
      {"preflight", "OPTIONS", "/", "Origin: http://evil.example\r\nAccess-Control-Request-Method: PUT\r\n", 403},
      {"own Origin", "OPTIONS", "/", "Origin: http://127.0.0.1:" + port + "\r\n", 200},
      {"localhost", "OPTIONS", "/", "Host: localhost:" + port + "\r\n", 200},
      // Paths that name nothing.
      {"encoded slash", "PUT", "/bad%2Fname", "", 400},
      {"NUL", "PUT", "/x%00", "", 400},
      {"not UTF-8", "PUT", "/%ff", "", 400},
      {"dot-dot", "PUT", "/a/../b", "", 400},
      {"raw fragment", "DELETE", "/frag#x", "", 400},
      {"bad escape", "GET", "/%zz", "", 400},
      {"foreign absolute form", "OPTIONS", "http://evil.example/", "", 400},
      // PROPFIND of a whole tree.
      {"infinite depth", "PROPFIND", "/", "Depth: infinity\r\n", 403},
  };
  for (const auto& c : cases) {
    RawHttp client(ports_.webdav);
    std::string text = c.method + " " + c.target + " HTTP/1.1\r\n";
    if (c.fields.find("Host:") == std::string::npos) text += "Host: 127.0.0.1:" + port + "\r\n";
    client.send(text + c.fields + "Content-Length: 0\r\n\r\n");
    const auto answer = client.response(c.method == "HEAD");
    EXPECT_EQ(answer.status, c.status) << c.what;
    for (const auto& [name, value] : answer.headers)
      EXPECT_EQ(name.rfind("access-control-", 0), std::string::npos) << c.what;
  }

  // Hostile XML: nothing expanded, nothing loaded, nothing too large read.
  const std::string laughs =
      billion_laughs_doctype() + "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:x>&j;</D:x></D:prop></D:propfind>";
  std::string deep = "<D:propfind xmlns:D=\"DAV:\"><D:prop>";
  for (int i = 0; i < 3000; ++i) deep += "<a>";
  for (int i = 0; i < 3000; ++i) deep += "</a>";
  deep += "</D:prop></D:propfind>";
  EXPECT_EQ(request("PROPFIND", "/", "Depth: 0\r\n", laughs).status, 400);
  EXPECT_EQ(request("PROPFIND", "/", "Depth: 0\r\n",
                    "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                    "<D:x>&x;</D:x></D:prop></D:propfind>")
                .status,
            400);
  EXPECT_EQ(request("PROPFIND", "/", "Depth: 0\r\n", deep).status, 400);
  EXPECT_EQ(request("PROPFIND", "/", "Depth: 0\r\n", std::string(1024 * 1024 + 1, ' ')).status, 413);
}

TEST_F(Webdav, NamesAreDecodedOnceAndEncodedBackInHrefs) {
  start_all();
  ASSERT_EQ(put("/a%20b+c%2B%E2%82%AC.txt", "x"), 201);
  EXPECT_TRUE(daemon_->wait_for_output("WebDAV | DFS: open \"/a b+c+\xe2\x82\xac.txt\""));
  EXPECT_EQ(names("/"), (std::vector<std::string>{"a b+c+\xe2\x82\xac.txt"}));
  const auto listing = request("PROPFIND", "/", "Depth: 1\r\n");
  EXPECT_EQ(listing.status, 207);
  EXPECT_NE(listing.body.find("<D:href>/a%20b%2Bc%2B%E2%82%AC.txt</D:href>"), std::string::npos) << listing.body;
  EXPECT_EQ(get("/a%20b%2Bc+%e2%82%ac.txt"), "x");
}

}  // namespace
}  // namespace zarnu::testing
