// A daemon with its Kubo-compatible node started, for the tests that drive
// its WebDAV server: the JSON-RPC calls they need and the server's address.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/blackbox/daemon_process.h"
#include "tests/support/raw_http.h"

namespace zarnu::testing {

// A DOCTYPE whose entity j expands to 10^9 bytes (the billion laughs),
// for XML bodies that must be refused unexpanded.
std::string billion_laughs_doctype();

class WebdavDaemon : public ::testing::Test {
 protected:
  void SetUp() override;
  // A node the daemon started would outlive it.
  void TearDown() override;

  // Starts the node (ipfs_init, own ports, ipfs_daemon_start).
  void start_node();
  // "Success", "Failure: <text>", or the tagged output's JSON text, once
  // the command's lines have been read from the daemon's output.
  std::string call(const std::string& method, const nlohmann::json& record = nullptr);
  // The names under a tree directory, directories with a trailing "/",
  // sorted, as files_ls lists them (duplicates kept).
  std::vector<std::string> names(const std::string& path);

  // One request on a connection of its own.
  RawAnswer dav(const std::string& method, const std::string& target, const std::string& fields = "",
                const std::optional<std::string>& body = std::nullopt);
  // Ends the daemon and starts it again on the same folder, with its node
  // and WebDAV server running: what lives only in memory is gone.
  void restart();

  // http://127.0.0.1:<port>
  std::string url() const { return "http://127.0.0.1:" + std::to_string(ports_.webdav); }

  TempDir dir_;
  Ports ports_{};
  std::optional<DaemonProcess> daemon_;
  bool node_started_ = false;
};

}  // namespace zarnu::testing
