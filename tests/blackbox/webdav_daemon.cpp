/*
 * Runs a daemon on three free ports in a temporary folder and drives it by JSON-RPC through call
 * and by raw HTTP/1.1 through dav. SetUp brings up the daemon alone, so a test calls start_node
 * and then webdav_daemon_start before dav has a server to reach. The folder and ports outlast
 * restart, which replaces just the process.
 */
#include "tests/blackbox/webdav_daemon.h"

#include <algorithm>

#include "tests/blackbox/kubo_node.h"

namespace zarnu::testing {

using Json = nlohmann::json;

std::string billion_laughs_doctype() {
  // Entity a is 10 bytes and each later one is ten references to the one before: b is 100 bytes, c
  // 1000, and j, nine steps after a, 10^10.
  std::string doctype = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
  for (char e = 'b'; e <= 'j'; ++e) {
    doctype += std::string("<!ENTITY ") + e + " \"";
    for (int i = 0; i < 10; ++i) doctype += std::string("&") + static_cast<char>(e - 1) + ";";
    doctype += "\">";
  }
  return doctype + "]>";
}

void WebdavDaemon::SetUp() {
  ports_ = {free_port(), free_port(), free_port()};
  dir_.write("config", config_text(ports_));
  install_node(dir_.path());
  daemon_.emplace(dir_.path());
  ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
}

void WebdavDaemon::TearDown() {
  if (node_started_) call("ipfs_daemon_stop");
}

void WebdavDaemon::start_node() {
  // Set before the first assertion, so that TearDown also stops a node whose start failed halfway.
  node_started_ = true;
  ASSERT_EQ(call("ipfs_init"), "Success");
  move_node_ports(dir_.path());
  ASSERT_EQ(call("ipfs_daemon_start"), "Success");
}

RawAnswer WebdavDaemon::dav(const std::string& method, const std::string& target, const std::string& fields,
                            const std::optional<std::string>& body) {
  RawHttp client(ports_.webdav);
  // An absent body passes no length, while an empty string passes length 0.
  client.send(
      client.request(method, target, fields, body ? std::optional(body->size()) : std::nullopt, body.value_or("")));
  return client.response(method == "HEAD");
}

void WebdavDaemon::restart() {
  ASSERT_EQ(call("ipfs_daemon_stop"), "Success");
  daemon_.reset();
  daemon_.emplace(dir_.path());
  ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
  ASSERT_EQ(call("ipfs_daemon_start"), "Success");
  ASSERT_EQ(call("webdav_daemon_start"), "Success");
}

std::string WebdavDaemon::call(const std::string& method, const Json& record) {
  return call_method(*daemon_, ports_.daemon, method, record);
}

std::vector<std::string> WebdavDaemon::names(const std::string& path) {
  const std::string text = call("files_ls", {{"FilesLs", {{"path", path}}}});
  std::vector<std::string> out;
  // A failed call gives plain text, which Json::parse would throw on.
  if (text.rfind("{", 0) != 0) {
    ADD_FAILURE() << "files_ls " << path << ": " << text;
    return out;
  }
  const Json listing = Json::parse(text);
  for (const auto& e : listing.begin().value()) {
    out.push_back(e["name"].get<std::string>() + (e["is_dir"].get<bool>() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zarnu::testing
