/*
 * Brings up the daemon under test in its own namespace and turns its answers, console output and
 * published record into values a test can compare. SetUp leaves a serving daemon; a test then
 * starts a relay if it wants a special one, then the node, and only after that the keeper.
 * Commands go through `call`, while `keeper_lines` and `logged` read what the daemon printed, and
 * `resolve` asks the node's own API.
 */
#include "tests/blackbox/keeper_daemon.h"

#include <iostream>
#include <regex>
#include <sstream>

#include "tests/blackbox/kubo_node.h"
#include "tests/support/file_content.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;

SilentListener::SilentListener(std::uint16_t port, bool any) : acceptor_(context_), port_(port) {
  const auto address = any ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
  acceptor_.open(asio::ip::tcp::v4());
  // Connections of an earlier listener in TIME_WAIT do not count.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  // `port_` keeps the number passed in and is not read back from the socket, so callers pass a
  // real port, not 0.
  acceptor_.bind({address, port});
  acceptor_.listen();
}

void KeeperDaemon::SetUp() {
  ZARNU_REQUIRE_NETNS();
  namespace_ = &topology_.add_namespace("keeper");
  ASSERT_TRUE(topology_.ok()) << topology_.error();
  // Entered before `free_port` and the daemon's start, so that the ports are picked and bound in
  // the same namespace.
  inside_.emplace(*namespace_);
  ASSERT_TRUE(inside_->ok());
  ports_ = {free_port(), free_port(), free_port()};
  dir_.write("config", config_text(ports_));
  install_node(dir_.path());
  daemon_.emplace(dir_.path(), daemon_options());
  ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
}

void KeeperDaemon::TearDown() {
  // The daemon's lines say where a start went.
  if (HasFailure() && daemon_) std::cout << daemon_->output();
  // The flag is false when SetUp stopped early, which keeps this from using a `daemon_` that was
  // not made.
  if (node_started_) call("ipfs_daemon_stop");
}

zarnu_relay::testing::RelayProcess& KeeperDaemon::start_relay(bool public_dial_back,
                                                              const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--listen", "/ip4/127.0.0.1/tcp/" + std::to_string(free_port())};
  if (public_dial_back) args.push_back("--allow-private-dialback");
  args.insert(args.end(), extra.begin(), extra.end());
  relay_.emplace(args);
  // Not an ASSERT, since a reference has to be returned; a relay that is not ready fails the test
  // but lets it run on.
  EXPECT_TRUE(relay_->ready()) << relay_->output();
  return *relay_;
}

std::string KeeperDaemon::relay_address() const { return relay_->addresses().at(0).to_string(); }

void KeeperDaemon::start_node(const std::vector<std::string>& bootstrap) {
  // Set before the first step, so that TearDown sends the stop even when a later step here fails.
  node_started_ = true;
  ASSERT_EQ(call("ipfs_init"), "Success");
  // Needs the repository that `ipfs_init` made and comes before the node starts; `resolve` depends
  // on the port kept here.
  api_port_ = move_node_ports(dir_.path());
  const std::string repo = (dir_.path() / "repo").string();
  auto emptied = zarnu_kubo::testing::run_cli({"--repo-dir", repo, "bootstrap", "rm", "--all"}, dir_.path());
  ASSERT_EQ(emptied.status, 0) << emptied.err;
  for (const auto& entry : bootstrap) {
    auto added = zarnu_kubo::testing::run_cli({"--repo-dir", repo, "bootstrap", "add", entry}, dir_.path());
    ASSERT_EQ(added.status, 0) << added.err;
  }
  ASSERT_EQ(call("ipfs_daemon_start"), "Success");
}

void KeeperDaemon::start_node() {
  // A relay the test has already started is kept, so `start_relay(false)` followed by this gives a
  // node whose relay refuses to dial back.
  if (!relay_) start_relay();
  start_node({relay_address()});
}

void KeeperDaemon::write_bootstrap(const Json& entries) {
  const fs::path path = dir_.path() / "repo" / "config";
  auto config = Json::parse(read_file(path));
  config["Bootstrap"] = entries;
  write_file(path, config.dump(2));
}

std::string KeeperDaemon::call(const std::string& method) { return call_method(*daemon_, ports_.daemon, method); }

std::vector<std::string> KeeperDaemon::keeper_lines(std::size_t from) {
  const std::regex colour("\x1b\\[[0-9;]*m");
  // `from` counts bytes of the raw output, so the cut comes before the colours are removed. A
  // `from` beyond the end throws.
  const std::string output = std::regex_replace(daemon_->output().substr(from), colour, "");
  std::vector<std::string> lines;
  std::istringstream in(output);
  const std::string tag = "Keeper | ";
  for (std::string line; std::getline(in, line);) {
    // With colours gone the tag must open the line: "Keeper | Identity - cid: abc" is kept as
    // "Identity - cid: abc", from which `logged` returns "abc".
    if (line.rfind(tag, 0) == 0) lines.push_back(line.substr(tag.size()));
  }
  return lines;
}

// The first match wins, so after a restart a caller passes the output size taken before it, or
// gets the earlier start's value.
std::string KeeperDaemon::logged(const std::string& prefix, std::size_t from) {
  for (const auto& line : keeper_lines(from)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

std::optional<zarnu_protocol::keeper::identity::Identity> KeeperDaemon::resolve(const std::string& name) {
  // Two steps: the name gives a path, and the content at that path is the encoded record. Either
  // one failing marks the test failed and returns nothing.
  auto resolved = zarnu_kubo::testing::http_call(api_port_, {"POST", "/api/v0/name/resolve?arg=" + name, {}, {}});
  if (resolved.status != 200) {
    ADD_FAILURE() << "name/resolve " << name << ": " << resolved.status << " " << resolved.body;
    return std::nullopt;
  }
  const std::string path = resolved.json().at("Path").get<std::string>();
  auto content = zarnu_kubo::testing::http_call(api_port_, {"POST", "/api/v0/cat?arg=" + path, {}, {}});
  if (content.status != 200) {
    ADD_FAILURE() << "cat " << path << ": " << content.status << " " << content.body;
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.body.data());
  auto record = zarnu_protocol::keeper::identity::decode({bytes, content.body.size()});
  if (!record) {
    ADD_FAILURE() << "the record does not decode: " << record.error().message();
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace zarnu::testing
