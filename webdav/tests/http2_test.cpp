// The WebDAV server in this process over HTTP/2: many streams of one
// connection at once, streams that stall or are reset while the others go
// on, upload windows that open only as the files API takes the bytes, a
// graceful stop, and clients that flood the server or stop reading.
#include <nghttp2/nghttp2.h>
#include <signal.h>

#include <fstream>

#include "tests/support/raw_http2.h"
#include "webdav/src/http/http2_limits.h"
#include "webdav/tests/server_fixture.h"

namespace zarnu_webdav {
namespace {

using zarnu::testing::Http2Answer;
using zarnu::testing::Http2Frames;
using zarnu::testing::RawHttp2;
using zarnu_kubo::testing::chacha_bytes;
using zarnu_protocol::client::files::sealing::kChunkSize;
using zarnu_webdav::testing::Client;
using zarnu_webdav::testing::eventually;
using zarnu_webdav::testing::WebdavServer;

// A PUT stream of `size` bytes, its body sent whole.
std::int32_t upload(RawHttp2& client, const std::string& path, const std::string& content) {
  const auto id = client.open("PUT", path, {{"content-length", std::to_string(content.size())}}, true);
  client.send(id, content, true);
  return id;
}

int status(std::uint16_t port, const std::string& method, const std::string& path) {
  RawHttp2 client(port);
  return client.answer(client.open(method, path)).status;
}

TEST_F(WebdavServer, StreamsOfOneConnectionRunAtOnceAndEachComesOutWhole) {
  std::vector<std::string> downloads;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::size_t size = i * 16 * 1024 + (i % 8 == 7 ? kChunkSize + 1 : 0);
    downloads.push_back(chacha_bytes(size, "down" + std::to_string(i)));
    ASSERT_EQ(put("/d" + std::to_string(i), downloads.back()).status, 201);
  }
  std::vector<std::string> uploads;
  for (std::size_t i = 0; i < 8; ++i) uploads.push_back(chacha_bytes(i * kChunkSize / 2 + 3, "up" + std::to_string(i)));

  RawHttp2 client(port_);
  std::vector<std::int32_t> gets, puts;
  for (std::size_t i = 0; i < 8; ++i) puts.push_back(upload(client, "/u" + std::to_string(i), uploads[i]));
  for (std::size_t i = 0; i < 32; ++i) gets.push_back(client.open("GET", "/d" + std::to_string(i)));
  for (std::size_t i = 0; i < 32; ++i) {
    const Http2Answer answer = client.answer(gets[i]);
    EXPECT_EQ(answer.status, 200) << i;
    EXPECT_EQ(answer.headers.at("content-length"), std::to_string(downloads[i].size())) << i;
    EXPECT_TRUE(answer.body == downloads[i]) << i << ": " << answer.body.size() << " bytes";
  }
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(client.answer(puts[i]).status, 201) << i;
  for (std::size_t i = 0; i < 8; ++i) {
    const Http2Answer back = client.answer(client.open("GET", "/u" + std::to_string(i)));
    EXPECT_TRUE(back.body == uploads[i]) << i << ": " << back.body.size() << " bytes";
  }
  EXPECT_EQ(open_files(), 0u);
}

TEST_F(WebdavServer, AStalledStreamIsResetWhileTheOthersGoOn) {
  const std::string large = chacha_bytes(6 * kChunkSize, "large");
  ASSERT_EQ(put("/large.bin", large).status, 201);
  RawHttp2 client(port_);
  // An upload that stops half way, and a download whose client stops
  // taking it.
  const auto stalled = client.open("PUT", "/stalled.bin", {{"content-length", std::to_string(4 * kChunkSize)}}, true);
  client.send(stalled, chacha_bytes(kChunkSize + 5, "half"), false);
  const auto download = client.open("GET", "/large.bin");
  client.stop_taking(download);

  // Meanwhile other streams of the same connection come and go.
  for (int round = 0; round < 3; ++round) {
    const std::string other = chacha_bytes(kChunkSize + round, "other");
    EXPECT_EQ(client.answer(upload(client, "/other.bin", other)).status, round == 0 ? 201 : 204);
    EXPECT_TRUE(client.answer(client.open("GET", "/other.bin")).body == other);
    EXPECT_TRUE(client.answer(client.open("GET", "/large.bin")).body == large);
  }

  // Past the bound both stalled streams are reset; nothing of the upload
  // stays, and the connection serves on.
  const Http2Answer cut = client.answer(stalled);
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.reset, NGHTTP2_CANCEL);
  const Http2Answer stopped = client.answer(download);
  EXPECT_EQ(stopped.reset, NGHTTP2_CANCEL);
  EXPECT_LT(stopped.body.size(), large.size());
  EXPECT_TRUE(eventually([&] { return open_files() == 0; }));
  EXPECT_FALSE(entry_at("/stalled.bin"));
  EXPECT_EQ(client.answer(client.open("OPTIONS", "/")).status, 200);
}

TEST_F(WebdavServer, AnUploadResetMidBodyChangesNothing) {
  const std::string old_content = "the content before";
  ASSERT_EQ(put("/kept.txt", old_content).status, 201);
  RawHttp2 client(port_);
  for (const char* path : {"/new.bin", "/kept.txt", "/new.bin", "/kept.txt"}) {
    const auto id = client.open("PUT", path, {{"content-length", std::to_string(4 * kChunkSize)}}, true);
    client.send(id, chacha_bytes(2 * kChunkSize, "cut"), false);
    // The upload is under way when its client resets it.
    ASSERT_TRUE(client.run_until([&] { return client.body_sent(id) > kChunkSize; })) << path;
    ASSERT_TRUE(eventually([&] { return open_files() == 1; })) << path;
    client.reset(id);
    EXPECT_TRUE(eventually([&] { return open_files() == 0; })) << path;
  }
  EXPECT_FALSE(entry_at("/new.bin"));
  EXPECT_EQ(client.answer(client.open("GET", "/kept.txt")).body, old_content);
  // The connection goes on: an upload larger than its whole window.
  const std::string content = chacha_bytes(17 * kChunkSize + 1, "after");
  EXPECT_EQ(client.answer(upload(client, "/kept.txt", content)).status, 204);
  EXPECT_TRUE(client.answer(client.open("GET", "/kept.txt")).body == content);
}

TEST_F(WebdavServer, AnUploadWindowOpensOnlyAsTheFilesTakeTheBytes) {
  RawHttp2 client(port_);
  constexpr std::uint64_t kContentSize = 16 * kChunkSize;
  // The bound below must leave part of the upload unsent, or the test
  // could not fail.
  static_assert(2 * kChunkSize + zarnu_webdav::server::h2::kStreamWindow < kContentSize);
  const std::string content = chacha_bytes(kContentSize, "window");
  // A node that takes nothing holds the writer at its first chunk.
  ASSERT_EQ(::kill(node().pid(), SIGSTOP), 0);
  struct Resume {
    ~Resume() { ::kill(pid, SIGCONT); }
    pid_t pid;
  } resume{node().pid()};
  const auto id = upload(client, "/slow.bin", content);
  // The client sends until its window is shut and the server, having
  // answered all it was sent, opens it no further.
  while (client.body_sent(id) < content.size()) {
    ASSERT_TRUE(client.run_until([&] { return client.window(id) == 0 || client.body_sent(id) == content.size(); }));
    const std::uint64_t before = client.body_sent(id);
    ASSERT_TRUE(client.ping());
    if (client.body_sent(id) == before && client.window(id) == 0) break;
  }
  // The chunk being sealed, the next one read, and one window: no more.
  EXPECT_LE(client.body_sent(id), 2 * kChunkSize + zarnu_webdav::server::h2::kStreamWindow);
  ::kill(node().pid(), SIGCONT);
  EXPECT_EQ(client.answer(id).status, 201);
  EXPECT_TRUE(client.answer(client.open("GET", "/slow.bin")).body == content);
}

// The bound is on a stall: this client needs longer than the bound (4 s
// here) for one chunk, and never stops.
TEST_F(WebdavServer, ASlowButSteadyStreamIsTakenWhole) {
  RawHttp2 client(port_);
  const std::string content = chacha_bytes(kChunkSize + 64 * 1024, "steady");
  const auto id = client.open("PUT", "/steady.bin", {{"content-length", std::to_string(content.size())}}, true);
  for (std::size_t at = 0; at < content.size(); at += 64 * 1024) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.send(id, content.substr(at, 64 * 1024), at + 64 * 1024 >= content.size());
    ASSERT_TRUE(client.ping()) << at;
  }
  EXPECT_EQ(client.answer(id).status, 201);
  EXPECT_TRUE(client.answer(client.open("GET", "/steady.bin")).body == content);
}

TEST_F(WebdavServer, ShuttingDownFinishesTheStreamsInProgress) {
  RawHttp2 idle(port_);
  ASSERT_EQ(idle.answer(idle.open("OPTIONS", "/")).status, 200);
  RawHttp2 busy(port_);
  const auto id = busy.open("PUT", "/late.bin", {{"content-length", "10"}}, true);
  busy.send(id, "01234", false);
  ASSERT_TRUE(eventually([&] { return open_files() == 1; }));
  server_->shut_down();
  EXPECT_FALSE(idle.run_until([] { return false; }));
  busy.send(id, "56789", true);
  EXPECT_EQ(busy.answer(id).status, 201);
  EXPECT_FALSE(busy.run_until([] { return false; }));
  run(server_->finished());
  EXPECT_TRUE(entry_at("/late.bin"));
  EXPECT_THROW(RawHttp2{port_}, boost::system::system_error);
}

TEST_F(WebdavServer, TheWayInIsThePrefaceEvenInPieces) {
  Http2Frames client(port_, std::nullopt, false);
  ASSERT_TRUE(client.send("PRI * HTTP/2"));
  ASSERT_TRUE(client.send(".0\r\n\r\nSM\r\n\r\n" + Http2Frames::frame(NGHTTP2_SETTINGS, 0, 0, "")));
  // The answer is HTTP/2's: SETTINGS, then the PING back.
  EXPECT_TRUE(client.read_until(
      [](std::uint8_t type, std::uint8_t, std::int32_t, const std::string&) { return type == NGHTTP2_SETTINGS; }));
  ASSERT_TRUE(client.send(Http2Frames::frame(NGHTTP2_PING, 0, 0, "8 bytes!")));
  EXPECT_TRUE(client.read_until([](std::uint8_t type, std::uint8_t flags, std::int32_t, const std::string& payload) {
    return type == NGHTTP2_PING && flags == NGHTTP2_FLAG_ACK && payload == "8 bytes!";
  }));
  // A method that begins like the preface is HTTP/1.1 all the same.
  Client put(port_);
  ASSERT_TRUE(put.send(put.request("PUT", "/p.txt", "", 1, "p")));
  EXPECT_EQ(put.response().status, 201);
}

TEST_F(WebdavServer, HeaderListsPastTheBoundAreRefused) {
  RawHttp2 client(port_);
  const Http2Answer answer = client.answer(client.open("PROPFIND", "/", {{"x-big", std::string(20000, 'a')}}));
  EXPECT_EQ(answer.status, 431);
  EXPECT_EQ(client.answer(client.open("OPTIONS", "/")).status, 200);
}

std::uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

TEST_F(WebdavServer, HostilePeersLoseTheirConnectionAndTheServerServesOn) {
  const std::string large = chacha_bytes(16 * kChunkSize, "large");
  ASSERT_EQ(put("/large.bin", large).status, 201);
  struct Case {
    const char* what;
    std::function<void(Http2Frames&)> act;
    std::optional<std::uint32_t> goaway;  // none: the connection just ends
  };
  const auto repeat = [](const std::string& frame, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += frame;
    return out;
  };
  const Case cases[] = {
      {"more streams than allowed",
       [&](Http2Frames& c) {
         // The server's SETTINGS first, so that its bound is in force.
         c.read_until([](std::uint8_t type, std::uint8_t, std::int32_t, const std::string&) {
           return type == NGHTTP2_SETTINGS;
         });
         std::string frames;
         for (int i = 0; i < 150; ++i) frames += c.request(2 * i + 1, "PUT", "/s" + std::to_string(i), false);
         c.send(frames);
       },
       NGHTTP2_PROTOCOL_ERROR},
      {"SETTINGS flood", [&](Http2Frames& c) { c.send(repeat(Http2Frames::frame(NGHTTP2_SETTINGS, 0, 0, ""), 5000)); },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"PING flood", [&](Http2Frames& c) { c.send(repeat(Http2Frames::frame(NGHTTP2_PING, 0, 0, "12345678"), 5000)); },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"PING flood by a client that takes every answer",
       [&](Http2Frames& c) {
         for (int round = 0; round < 50; ++round) {
           if (!c.send(repeat(Http2Frames::frame(NGHTTP2_PING, 0, 0, "12345678"), 100))) return;
           int answers = 0;
           const bool answered =
               c.read_until([&](std::uint8_t type, std::uint8_t flags, std::int32_t, const std::string&) {
                 return type == NGHTTP2_PING && flags == NGHTTP2_FLAG_ACK && ++answers == 100;
               });
           if (!answered) return;
         }
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"PRIORITY flood",
       [&](Http2Frames& c) {
         c.send(repeat(Http2Frames::frame(NGHTTP2_PRIORITY, 0, 1, std::string("\0\0\0\0\x10", 5)), 5000));
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"rapid reset",
       [&](Http2Frames& c) {
         std::string frames;
         for (int i = 0; i < 5000; ++i) {
           frames += c.request(2 * i + 1, "PROPFIND", "/", true) +
                     Http2Frames::frame(NGHTTP2_RST_STREAM, 0, 2 * i + 1, std::string("\0\0\0\x8", 4));
         }
         c.send(frames);
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"CONTINUATION without end",
       [&](Http2Frames& c) {
         c.send(Http2Frames::frame(NGHTTP2_HEADERS, 0, 1, c.header_block("GET", "/")) +
                repeat(Http2Frames::frame(NGHTTP2_CONTINUATION, 0, 1, ""), 1000));
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"empty DATA flood",
       [&](Http2Frames& c) {
         c.send(c.request(1, "PUT", "/empty.bin", false) + repeat(Http2Frames::frame(NGHTTP2_DATA, 0, 1, ""), 5000));
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"a peer that never reads",
       [&](Http2Frames& c) {
         std::string frames;
         for (int i = 0; i < 100; ++i) frames += c.request(2 * i + 1, "GET", "/large.bin", true);
         c.send(frames);
         // The downloads begin, stall, and end with the connection, which
         // the server closes past the bound of its writes.
         EXPECT_TRUE(eventually([&] { return open_files() > 0; }));
         EXPECT_TRUE(eventually([&] { return open_files() == 0; }));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS");
    {
      // A small receive buffer for the client that does not read: the
      // server's writes stall at once. The others take all that comes.
      Http2Frames client(port_, c.goaway ? std::nullopt : std::optional(4096));
      c.act(client);
      const auto goaway = client.goaway();
      if (c.goaway) {
        EXPECT_EQ(goaway, c.goaway) << c.what;
      }
    }
    const std::uint64_t peak = status_kib("VmHWM");
    EXPECT_LT(peak - std::min(peak, before), 128u * 1024) << c.what << ": " << before << " KiB before, peak " << peak;
    EXPECT_EQ(status(port_, "OPTIONS", "/"), 200) << c.what;
  }
  EXPECT_TRUE(eventually([&] { return open_files() == 0; }));
}

}  // namespace
}  // namespace zarnu_webdav

// AddressSanitizer keeps freed memory in a quarantine (256 MiB by default)
// that a test of resident memory would count as held; a small one still
// catches use after free and lets the hostile peers' table measure.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
