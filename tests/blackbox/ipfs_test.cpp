// The IPFS commands through JSON-RPC, with the Kubo-compatible node at
// "kubo/ipfs" in the daemon's working directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/blackbox/daemon_process.h"
#include "tests/blackbox/kubo_node.h"
#include "tests/support/build_paths.h"
#include "tests/support/file_content.h"
#include "tests/support/other_user.h"
#include "tests/support/raw_http.h"
#include "tools/kubo/tests/node_process.h"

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

  // A node the daemon started would outlive it.
  void TearDown() override {
    if (!daemon_) return;
    for (int pid : pids("Start process")) ::kill(pid, SIGKILL);
  }

  void start_daemon(DaemonProcess::Options options = {}) {
    daemon_.emplace(dir_.path(), std::move(options));
    ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
  }

  // A repository configuration with just what a start reads: the API on a
  // port where nothing listens.
  void write_bare_repo() {
    fs::create_directories(dir_.path() / "repo");
    dir_.write("repo/config", Json{{"Identity", {{"PeerID", "12D3KooWSzRuSFHgLsKr6jJboAPdP7xMga2YBgBspYuErxswcgvt"}}},
                                   {"Addresses", {{"API", "/ip4/127.0.0.1/tcp/" + std::to_string(free_port())}}}}
                                  .dump());
  }

  // A script in place of the node program.
  void install_script(const std::string& body) {
    fs::create_directories(dir_.path() / "kubo");
    const fs::path program = dir_.path() / "kubo" / "ipfs";
    fs::remove(program);
    write_file(program, "#!/bin/sh\n" + body);
    fs::permissions(program, fs::perms::owner_all);
  }

  std::string add(const std::string& name) {
    const fs::path source = dir_.path() / name;
    write_file(source, "content of " + name);
    return call("files_add", {{"FilesAdd", {{"source", source.string()}, {"dest", "/" + name}}}});
  }

  // The command's tagged output: "Success" or the failure's text.
  std::string call(const std::string& method, const Json& record = nullptr) {
    Json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}};
    if (!record.is_null()) request["params"] = {{"param", record}};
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

  move_node_ports(dir_.path());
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
  // A node that ended by itself is not running: stop says so, requests
  // find nothing, and the next start runs a new node.
  ::kill(second, SIGKILL);
  EXPECT_TRUE(gone_soon(second));
  EXPECT_EQ(add("a.txt").rfind("[E20004] ", 0), 0u);
  EXPECT_EQ(call("ipfs_daemon_stop"), "[E20002] ipfs daemon process is not running");
  EXPECT_EQ(call("ipfs_daemon_start"), "Success");
  const auto all = pids("Start process", 3);
  ASSERT_EQ(all.size(), 3u) << daemon_->output();
  EXPECT_TRUE(running(all[2]));
  EXPECT_EQ(add("a.txt"), "Success");
}

// The port of the API is taken by another node (a user's own Kubo has the
// same default port): the daemon refuses to use it and sends it nothing,
// until the port is free for its own node.
// A caller that hangs up while init runs: the repository is still made
// ready, since no later ipfs_init could do it once init has run.
TEST_F(Ipfs, AnInitWhoseCallerHangsUpStillRewritesTheConfiguration) {
  install_script(std::string("case \"$*\" in *init*) sleep 1;; esac\nexec ") + zarnu_build::kNodeProgram + " \"$@\"\n");
  start_daemon();
  {
    RawHttp client(ports_.daemon);
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ipfs_init"})";
    ASSERT_TRUE(client.send(client.request("POST", "/", "Content-Type: application/json\r\n", body.size(), body)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.close();
  }
  const fs::path config = dir_.path() / "repo" / "config";
  auto rewritten = [&] {
    std::error_code ec;
    if (!fs::exists(config, ec)) return false;
    const auto document = Json::parse(read_file(config), nullptr, false);
    return !document.is_discarded() && document.contains("Swarm") &&
           document["Swarm"]["Transports"]["Network"] ==
               Json{{"QUIC", true}, {"Relay", false}, {"TCP", false}, {"Websocket", false}};
  };
  for (int i = 0; i < 1000 && !rewritten(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(rewritten());
  EXPECT_EQ(call("ipfs_init"), "[E20001] ipfs configuration file already exists");
}

TEST_F(Ipfs, ForeignNodeAtTheApiAddress) {
  TempDir elsewhere;
  zarnu_kubo::testing::Node foreign(elsewhere.path());
  foreign.start();
  const auto foreign_id = Json::parse(read_file(foreign.repo() / "config"))["Identity"]["PeerID"].get<std::string>();
  // Every file of its repository, by path.
  auto files = [&] {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(foreign.repo())) {
      if (entry.is_regular_file()) found[entry.path().string()] = read_file(entry.path());
    }
    return found;
  };
  const auto before = files();

  install_node();
  start_daemon();
  ASSERT_EQ(call("ipfs_init"), "Success");
  move_node_ports(dir_.path(), foreign.port());
  const auto own_id = Json::parse(read_file(dir_.path() / "repo" / "config"))["Identity"]["PeerID"].get<std::string>();

  EXPECT_EQ(call("ipfs_daemon_start"),
            "[E20007] another ipfs node answers at http://127.0.0.1:" + std::to_string(foreign.port()) +
                "/api/v0: its peer id is " + foreign_id + ", the peer id in repo/config is " + own_id);
  EXPECT_EQ(add("a.txt"), "[E20003] start ipfs daemon process first");
  // Checked again at each start, and no node of ours is left running.
  EXPECT_EQ(call("ipfs_daemon_start").rfind("[E20007] ", 0), 0u);
  for (int pid : pids("Start process", 2)) EXPECT_TRUE(gone_soon(pid));
  EXPECT_EQ(call("ipfs_daemon_stop"), "[E20002] ipfs daemon process is not running");
  EXPECT_EQ(add("a.txt"), "[E20003] start ipfs daemon process first");
  EXPECT_EQ(files(), before);

  foreign.kill();
  EXPECT_EQ(call("ipfs_daemon_start"), "Success");
  EXPECT_EQ(add("a.txt"), "Success");
}

// While the node is stopped, another account may take its API port, and
// every peer knows the node's peer id: a server there could answer as the
// node. It is the foreign node, named by its uid, to every request and to
// a start, and not a byte of any request reaches it; once the port is
// free the node starts as before.
TEST_F(Ipfs, AnotherAccountsServerAtTheApiAddressIsSentNothing) {
  ZARNU_REQUIRE_ROOT();
  install_node();
  start_daemon();
  ASSERT_EQ(call("ipfs_init"), "Success");
  const std::uint16_t port = move_node_ports(dir_.path());
  ASSERT_EQ(call("ipfs_daemon_start"), "Success");
  ASSERT_EQ(add("a.txt"), "Success");
  ASSERT_EQ(call("ipfs_daemon_stop"), "Success");
  for (int pid : pids("Start process", 1)) ASSERT_TRUE(gone_soon(pid));

  ListenerAs holder(kNobody, "127.0.0.1", port);
  ASSERT_EQ(holder.error(), 0);
  const std::string foreign = "[E20007] another ipfs node answers at http://127.0.0.1:" + std::to_string(port) +
                              "/api/v0: its uid is 65534, the daemon's uid is " + std::to_string(::geteuid());
  // The client kept from the node that ran.
  EXPECT_EQ(add("b.txt"), foreign);
  EXPECT_EQ(call("ipfs_daemon_start"), foreign);
  // The node it started could not listen, and is gone.
  for (int pid : pids("Start process", 2)) EXPECT_TRUE(gone_soon(pid));
  EXPECT_EQ(add("b.txt"), "[E20003] start ipfs daemon process first");
  EXPECT_EQ(holder.end(), "");

  EXPECT_EQ(call("ipfs_daemon_start"), "Success");
  EXPECT_EQ(add("b.txt"), "Success");
}

// A node that ends before its API answers: the answer names how it ended
// and the last line it printed (also shown on the console).
TEST_F(Ipfs, NodeThatEndsBeforeAnswering) {
  start_daemon();
  write_bare_repo();
  struct Case {
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"echo 'Initializing daemon...'\necho 'Error: cannot start here' >&2\nexit 1\n",
       "[E20005] ipfs daemon process exited with status 1, its last line: Error: cannot start here"},
      {"echo 'Initializing daemon...'\nkill -9 $$\n",
       "[E20005] ipfs daemon process ended by signal 9, its last line: Initializing daemon..."},
      {"exit 3\n", "[E20005] ipfs daemon process exited with status 3 without output"},
  };
  for (const auto& c : cases) {
    install_script(c.script);
    EXPECT_EQ(call("ipfs_daemon_start"), c.expected) << c.script;
    EXPECT_EQ(call("ipfs_daemon_stop"), "[E20002] ipfs daemon process is not running") << c.script;
    EXPECT_EQ(add("a.txt"), "[E20003] start ipfs daemon process first") << c.script;
  }
  EXPECT_TRUE(daemon_->wait_for_output("IPFS   | Error: cannot start here")) << daemon_->output();
}

// A node that never answers is given up after the bound (shortened here
// through the daemon's test knob), killed and reaped.
TEST_F(Ipfs, NodeThatNeverAnswers) {
  start_daemon({.env = {{"ZARNU_TEST_IPFS_START_SECONDS", "1"}}});
  write_bare_repo();
  install_script("echo 'Initializing daemon...'\nexec sleep 600\n");
  const std::string api = Json::parse(read_file(dir_.path() / "repo" / "config"))["Addresses"]["API"];
  const std::string port = api.substr(api.rfind('/') + 1);
  EXPECT_EQ(call("ipfs_daemon_start")
                .rfind("[E20006] ipfs daemon process did not answer at http://127.0.0.1:" + port +
                           "/api/v0 within 1 s and was killed; last try: transport error `",
                       0),
            0u);
  const auto started = pids("Start process", 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(running(started[0]));
  EXPECT_EQ(pids("Kill process", 1), started);
  EXPECT_EQ(call("ipfs_daemon_stop"), "[E20002] ipfs daemon process is not running");
}

// A start whose caller hangs up ends as an attended one does: a node that
// never answers is still given up after the bound, killed and reaped,
// instead of running on outside the daemon's reach.
TEST_F(Ipfs, AnAbandonedStartStillKillsANodeThatNeverAnswers) {
  start_daemon({.env = {{"ZARNU_TEST_IPFS_START_SECONDS", "1"}}});
  write_bare_repo();
  install_script("echo 'Initializing daemon...'\nexec sleep 600\n");
  {
    RawHttp client(ports_.daemon);
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ipfs_daemon_start"})";
    ASSERT_TRUE(client.send(client.request("POST", "/", "Content-Type: application/json\r\n", body.size(), body)));
    ASSERT_EQ(pids("Start process", 1).size(), 1u);
  }
  const auto started = pids("Start process", 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(pids("Kill process", 1), started);
  EXPECT_TRUE(gone_soon(started[0]));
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
