// The real daemon's WebDAV server over HTTP/2 without TLS: curl reaches it
// by prior knowledge and by Upgrade and gets what HTTP/1.1 gets, and the
// guard refuses foreign authorities and origins as it does over HTTP/1.1.
#include <gtest/gtest.h>

#include "tests/blackbox/client_programs.h"
#include "tests/blackbox/webdav_daemon.h"
#include "tests/support/raw_http.h"
#include "tests/support/raw_http2.h"

namespace zarnu::testing {
namespace {

class WebdavHttp2 : public WebdavDaemon {
 protected:
  // The node comes first, then the server that the requests go to.
  void start_all() {
    start_node();
    ASSERT_EQ(call("webdav_daemon_start"), "Success");
  }
  // Goes over HTTP/1.1, so the files a test starts from do not depend on the protocol it is
  // testing. The path is sent as given and must already be percent-encoded.
  int put(const std::string& path, const std::string& content) {
    RawHttp client(ports_.webdav);
    client.send(client.request("PUT", path, "", content.size(), content));
    return client.response().status;
  }
};

TEST_F(WebdavHttp2, CurlGetsTheSameListingOverEachProtocol) {
  ASSERT_EQ(run_program("command -v curl", dir_.path()).status, 0) << "scripts/setup.sh installs curl";
  start_all();
  ASSERT_EQ(put("/a.txt", "a"), 201);
  ASSERT_EQ(put("/b%20c.txt", "bc"), 201);
  // With -f curl exits non-zero on a status of 400 or more, so the exit status alone shows that
  // the folder was made.
  ASSERT_EQ(run_program("curl -sf -X MKCOL " + url() + "/dir", dir_.path()).status, 0);
  struct Way {
    const char* option;
    const char* version;  // as curl names the version it spoke
  };
  // The HTTP/1.1 body, kept as the reference for the two HTTP/2 runs.
  std::string first;
  // Prior knowledge speaks HTTP/2 from the first byte. Plain --http2 on an http URL starts in
  // HTTP/1.1 and asks for an Upgrade, so a final version of 2 shows that the server switched.
  for (const Way way : {Way{"--http1.1", "1.1"}, Way{"--http2-prior-knowledge", "2"}, Way{"--http2", "2"}}) {
    // The body, then the version curl spoke on a line of its own.
    const auto run = run_program(std::string("curl -s ") + way.option +
                                     " -X PROPFIND -H 'Depth: 1' -w '\\n%{http_code} %{http_version}' " + url() + "/",
                                 dir_.path());
    // Without -f an HTTP error still exits 0; the status code is checked from the last line
    // instead.
    ASSERT_EQ(run.status, 0) << way.option << ": " << run.output;
    // The last newline is the one -w adds, whatever the body holds. An output ending in "\n207 2"
    // gives "207 2" as the trailer and everything before it as the body.
    const auto end = run.output.rfind('\n');
    ASSERT_NE(end, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(end + 1), std::string("207 ") + way.version) << way.option;
    const std::string body = run.output.substr(0, end);
    EXPECT_NE(body.find("<D:href>/b%20c.txt</D:href>"), std::string::npos) << way.option << ": " << body;
    if (first.empty()) {
      first = body;
    } else {
      EXPECT_EQ(body, first) << way.option;
    }
  }
  // Content both ways: up by Upgrade (which a request with a body does
  // not ask for), down by prior knowledge.
  const auto up = run_program("printf hi | curl -s --http2 -T - -w '%{http_code} %{http_version}' " + url() + "/up.txt",
                              dir_.path());
  // The version is part of the check: the upload has to succeed while staying on HTTP/1.1.
  EXPECT_EQ(up.output, "201 1.1");
  EXPECT_EQ(run_program("curl -s --http2-prior-knowledge " + url() + "/up.txt", dir_.path()).output, "hi");
}

TEST_F(WebdavHttp2, TheGuardReadsTheAuthority) {
  start_all();
  ASSERT_EQ(put("/src.txt", "S"), 201);
  const std::string port = std::to_string(ports_.webdav);
  struct Case {
    const char* what;
    std::string method, path;
    // The empty string and nullopt differ: with "" the host field is all the server has to judge
    // by, as the two host field cases need.
    std::optional<std::string> authority;  // none: our own; empty: none at all
    Http2Fields fields;
    int status;
  };
  const Case cases[] = {
      {"foreign authority", "OPTIONS", "/", "evil.example:" + port, {}, 403},
      {"authority on another port", "OPTIONS", "/", "127.0.0.1:1", {}, 403},
      {"foreign host field without authority", "OPTIONS", "/", "", {{"host", "evil.example:" + port}}, 403},
      {"own host field without authority", "OPTIONS", "/", "", {{"host", "localhost:" + port}}, 200},
      {"localhost", "OPTIONS", "/", "localhost:" + port, {}, 200},
      {"IPv6 loopback", "OPTIONS", "/", "[::1]:" + port, {}, 200},
      {"foreign Origin", "PROPFIND", "/", std::nullopt, {{"origin", "http://evil.example"}, {"depth", "0"}}, 403},
      {"null Origin", "PUT", "/x", std::nullopt, {{"origin", "null"}}, 403},
      {"preflight",
       "OPTIONS",
       "/",
       std::nullopt,
       {{"origin", "http://evil.example"}, {"access-control-request-method", "PUT"}},
       403},
      {"own Origin", "OPTIONS", "/", std::nullopt, {{"origin", "http://127.0.0.1:" + port}}, 200},
      {"Destination on our authority",
       "COPY",
       "/src.txt",
       std::nullopt,
       {{"destination", "http://127.0.0.1:" + port + "/copy.txt"}},
       201},
      {"Destination on another port",
       "COPY",
       "/src.txt",
       std::nullopt,
       {{"destination", "http://127.0.0.1:1/copy2.txt"}},
       502},
      {"Destination on another authority than the request's",
       "COPY",
       "/src.txt",
       "localhost:" + port,
       {{"destination", "http://127.0.0.1:" + port + "/copy3.txt"}},
       502},
      {"encoded slash", "PUT", "/bad%2Fname", std::nullopt, {}, 400},
      {"dot-dot", "PUT", "/a/../b", std::nullopt, {}, 400},
      {"infinite depth", "PROPFIND", "/", std::nullopt, {{"depth", "infinity"}}, 403},
  };
  // One connection carries every case, so a refusal has to end its own stream and leave the
  // connection usable for the next.
  RawHttp2 client(ports_.webdav);
  for (const auto& c : cases) {
    const auto answer = client.answer(client.open(c.method, c.path, c.fields, false, c.authority));
    EXPECT_EQ(answer.status, c.status) << c.what;
    // Holds for the accepted cases too: no answer may grant a page of another origin access.
    // HTTP/2 field names are lower case, so one spelling of the prefix is enough.
    for (const auto& [name, value] : answer.headers) {
      EXPECT_EQ(name.rfind("access-control-", 0), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace zarnu::testing
