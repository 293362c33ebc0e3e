// The IPFS commands through JSON-RPC, with the Kubo-compatible node at
// "kubo/ipfs" in the daemon's working directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/blackbox/daemon_process.h"
#include "tests/blackbox/kubo_node.h"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class Ipfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = {free_port(), free_port(), free_port()};
    dir_.write("config", config_text(ports_));
  }

  void install_node() { zarnu::testing::install_node(dir_.path()); }

  // A node left running would keep the daemon's output open (it shares
  // it) and outlive the test.
  void TearDown() override {
    if (!daemon_) return;
    for (int pid : pids("Start process")) ::kill(pid, SIGKILL);
  }

  void start_daemon() {
    daemon_.emplace(dir_.path());
    ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
  }

  // The command's tagged output: "Success" or the failure's text.
  std::string call(const std::string& method) {
    const Json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}};
    auto answer = rpc_post(ports_.daemon, request.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    const Json reply = Json::parse(answer.body);
    const Json& result = reply.at("result");
    if (result.contains("Success")) return "Success";
    return result.at("Failure").get<std::string>();
  }

  // The process ids of the console lines "<what>: <pid>", once there are
  // at least `count` of them (the lines may trail the command's answer).
  std::vector<int> pids(const std::string& what, std::size_t count = 0) {
    for (int i = 0; i < 500 && count_lines(what) < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_pids(what);
  }
  std::size_t count_lines(const std::string& what) { return read_pids(what).size(); }
  std::vector<int> read_pids(const std::string& what) {
    std::vector<int> found;
    const std::string out = daemon_->output();
    const std::regex line(what + ": ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
      found.push_back(std::stoi((*it)[1]));
    }
    return found;
  }

  TempDir dir_;
  Ports ports_{};
  std::optional<DaemonProcess> daemon_;
  int id_ = 0;
};

// The daemon reaps its child, so a gone node is no process at all.
bool running(int pid) { return ::kill(pid, 0) == 0; }

bool gone_soon(int pid) {
  for (int i = 0; i < 6000; ++i) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(Ipfs, InitStartStopScenario) {
  install_node();
  start_daemon();

  EXPECT_EQ(call("ipfs_daemon_stop"), "[E20002] ipfs daemon process is not running");
  EXPECT_EQ(call("ipfs_daemon_start"), "[E20100] No such file or directory (os error 2)");
  EXPECT_TRUE(pids("Start process").empty());

  EXPECT_EQ(call("ipfs_init"), "Success");
  EXPECT_TRUE(daemon_->wait_for_output("initializing IPFS node at")) << daemon_->output();
  const std::string config = read_file(dir_.path() / "repo" / "config");
  const Json parsed = Json::parse(config);
  EXPECT_EQ(parsed["Addresses"]["Swarm"][0], "/ip4/0.0.0.0/udp/4001/quic-v1");
  EXPECT_EQ(parsed["Swarm"]["Transports"]["Network"],
            Json::parse(R"({"QUIC":true,"Relay":false,"TCP":false,"Websocket":false})"));
  EXPECT_NE(config.back(), '\n');

  // Kubo refuses a second init; the configuration stays as it was.
  EXPECT_EQ(call("ipfs_init"), "[E20001] ipfs configuration file already exists");
  EXPECT_EQ(read_file(dir_.path() / "repo" / "config"), config);

  move_node_api(dir_.path());
  EXPECT_EQ(call("ipfs_daemon_start"), "Success");
  ASSERT_TRUE(daemon_->wait_for_output("Daemon is ready")) << daemon_->output();
  // A second start while the node runs keeps that node.
  EXPECT_EQ(call("ipfs_daemon_start"), "Success");
  const auto started = pids("Start process", 1);
  ASSERT_EQ(started.size(), 1u) << daemon_->output();
  EXPECT_TRUE(running(started[0]));

  EXPECT_EQ(call("ipfs_daemon_stop"), "Success");
  ASSERT_TRUE(daemon_->wait_for_output("Kill process: ")) << daemon_->output();
  EXPECT_EQ(pids("Kill process", 1), started);
  EXPECT_TRUE(gone_soon(started[0]));
  EXPECT_EQ(call("ipfs_daemon_stop"), "[E20002] ipfs daemon process is not running");

  // Started again after a stop: a new node.
  EXPECT_EQ(call("ipfs_daemon_start"), "Success");
  ASSERT_EQ(pids("Start process", 2).size(), 2u) << daemon_->output();
  const int second = pids("Start process")[1];
  EXPECT_NE(second, started[0]);
  // A node that ended by itself is not running: stop says so.
  ASSERT_TRUE(daemon_->wait_for_output("Daemon is ready"));
  ::kill(second, SIGKILL);
  EXPECT_TRUE(gone_soon(second));
  EXPECT_EQ(call("ipfs_daemon_stop"), "[E20002] ipfs daemon process is not running");
}

TEST_F(Ipfs, MissingNodeProgram) {
  start_daemon();
  EXPECT_EQ(call("ipfs_init"), "[E20000] No such file or directory (os error 2)");

  fs::create_directories(dir_.path() / "repo");
  dir_.write("repo/config", R"({"Addresses": {"API": "/ip4/127.0.0.1/tcp/)" + std::to_string(free_port()) + "\"}}");
  EXPECT_EQ(call("ipfs_daemon_start"), "[E20000] No such file or directory (os error 2)");
  EXPECT_EQ(call("ipfs_daemon_stop"), "[E20002] ipfs daemon process is not running");
}

TEST_F(Ipfs, ApiAddressThatNamesNoHttpEndpoint) {
  install_node();
  start_daemon();
  fs::create_directories(dir_.path() / "repo");
  dir_.write("repo/config", R"({"Addresses": {"API": "/ip4/127.0.0.1/udp/5001"}})");
  EXPECT_EQ(call("ipfs_daemon_start"), "[E21000] invalid multiaddr");
  dir_.write("repo/config", R"({"Addresses": {"API": "/ip4/127.0.0.1/tcpx/5001"}})");
  EXPECT_EQ(call("ipfs_daemon_start"), "[E20103] unknown protocol string: tcpx");
  EXPECT_TRUE(pids("Start process").empty());
}

}  // namespace
}  // namespace zarnu::testing
