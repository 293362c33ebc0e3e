// The WebDAV server in this process, over the client files API and a
// Kubo-compatible node of its own, with bounds short enough for a test to
// see a stalled client dropped.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/src/runtime.h"
#include "protocol/src/client/files/sealing.h"
#include "protocol/tests/client/files/files_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_http.h"
#include "webdav/src/http/server.h"

namespace zarnu_webdav::testing {

using zarnu_protocol::client::files::Files;
using zarnu_protocol::client::files::sealing::kChunkSize;
using zarnu_protocol::client::files::testing::eventually;
using zarnu_protocol::client::files::testing::FilesFixture;

using Answer = zarnu::testing::RawAnswer;
using Client = zarnu::testing::RawHttp;

class WebdavServer : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    files_.emplace(connected_ipfs());
    port_ = zarnu::testing::free_port();
    auto handler = std::make_shared<const dav::Handler>(fs::PeerFs(*files_), port_);
    server::Settings settings;
    // Long enough for a loaded machine to seal a few chunks, short enough
    // for a test to see a stalled client dropped.
    settings.io_timeout = std::chrono::seconds(4);
    settings.drain_limit = 64 * 1024;
    auto bound = server::Server::bind(runtime_.executor(), port_, std::move(handler), settings);
    ASSERT_TRUE(bound) << bound.error();
    server_ = *bound;
    server_->start();
  }
  void TearDown() override {
    server_->shut_down();
    // The connections end before this test's runtime does, and so do the
    // fetches ahead that their reads started (FilesFixture): kept
    // connections of the node client were made on that runtime.
    run(server_->finished());
    FilesFixture::TearDown();
  }

  std::size_t open_files() { return run(files_->open_count()); }
  bool mfs_holds(std::uint64_t eid, std::uint64_t at_least) {
    const auto reply = node().post("files/stat?arg=%2F" + std::to_string(eid));
    return reply.status == 200 && reply.json()["Size"].get<std::uint64_t>() >= at_least;
  }
  Answer put(const std::string& path, const std::string& content) {
    Client client(port_);
    client.send(client.request("PUT", path, "", content.size(), content));
    return client.response();
  }
  Answer get(const std::string& path, std::optional<std::uint16_t> port = std::nullopt) {
    Client client(port.value_or(port_));
    client.send(client.request("GET", path, "", std::nullopt));
    return client.response();
  }
  // A second server, on `port`, over `files` (a files API over another
  // node), with the default settings; the test shuts it down. None when it
  // cannot listen.
  std::shared_ptr<server::Server> serve(Files& files, std::uint16_t port) {
    auto bound = server::Server::bind(
        runtime_.executor(), port, std::make_shared<const dav::Handler>(fs::PeerFs(files), port), server::Settings{});
    if (!bound) return nullptr;
    (*bound)->start();
    return *bound;
  }

  zarnu_common::Runtime runtime_{2};
  std::optional<Files> files_;
  std::uint16_t port_ = 0;
  std::shared_ptr<server::Server> server_;
};

}  // namespace zarnu_webdav::testing
