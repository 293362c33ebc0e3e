/*
 * Builds a private network of daemons that share directories, and breaks it on demand. A
 * SyncNetwork must come first: it moves the caller into a network namespace and starts the relay
 * there, and each SyncNode then runs a daemon whose IPFS node knows only that relay. create_share
 * makes a share on one node, and a second node gets it either through add_member, which writes the
 * rows into its database, or through join_share, which uses the daemon's commands. Crashes and
 * restarts keep the directories, so identities and data carry over. Failed steps throw
 * std::runtime_error.
 */
#include "tests/blackbox/sync_network.h"

#include <signal.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/src/random.h"
#include "groupcred/src/group_params.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/messages/messages.h"
#include "protocol/src/client/sender_keys/cipher.h"
#include "tests/blackbox/kubo_node.h"
#include "tests/support/process.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
namespace keys = zarnu_protocol::client::sender_keys;
namespace messages = zarnu_protocol::client::messages;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The libraries used here name their error text differently; the requires test picks text() where
// it exists and message() otherwise, at compile time.
template <typename E>
std::string error_text(const E& error) {
  if constexpr (requires { error.text(); }) {
    return error.text();
  } else {
    return error.message();
  }
}

// Unwraps a result or throws with `what` in front of the error. The result is taken by value, so
// its content can be moved out, which move-only values such as a connection need.
template <typename R>
auto checked(R result, const std::string& what) {
  if (!result.ok()) fail(what + ": " + error_text(result.error()));
  return std::move(*result);
}

// Copies the bytes unchanged, zeros included, for message fields that hold binary data as a
// string.
std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

SyncNetwork::SyncNetwork() {
  if (auto why = netns_unavailable()) fail("network namespaces unavailable: " + *why);
  const auto& ns = topology_.add_namespace("sync");
  // mDNS between the processes of the namespace, on its loopback.
  ns.run({"ip", "link", "set", "lo", "multicast", "on"});
  topology_.add_multicast_route(ns, "lo");
  if (!topology_.ok()) fail(topology_.error());
  // Processes started after this inherit the namespace, and the relay's port is chosen after it
  // too, because a port free outside says nothing about the ports inside.
  inside_.emplace(ns);
  if (!inside_->ok()) fail("cannot enter the namespace");
  // A key file of its own, for a restart under the same identity.
  relay_args_ = {"--listen", "/ip4/127.0.0.1/tcp/" + std::to_string(free_port()), "--allow-private-dialback",
                 "--key-file", (relay_dir_.path() / "key").string()};
  // The arguments are kept for restart_relay: with the same port and key file the relay returns at
  // the address that the nodes have stored.
  relay_.emplace(relay_args_);
  if (!relay_->ready()) fail("relay: " + relay_->output());
}

// Needs a running relay; between crash_relay and restart_relay there is none to ask.
std::string SyncNetwork::relay_address() const { return relay_->addresses().at(0).to_string(); }

SyncNode::SyncNode(const SyncNetwork& network) {
  ports_ = {free_port(), free_port(), free_port()};
  dir_.write("config", config_text(ports_));
  install_node(dir_.path());
  // Stays in options_, so that restart() starts the new process with the same environment.
  options_.env["IPFS_LOCAL_NETWORK"] = network.local_network().string();
  daemon_.emplace(dir_.path(), options_);
  if (!daemon_->start_serving()) fail("the daemon does not serve: " + daemon_->output());
  node_started_ = true;
  if (call("ipfs_init") != "Success") fail("ipfs_init: " + daemon_->output());
  // The repository exists only after ipfs_init, and its ports must be moved before the node
  // starts, or several nodes in one namespace would claim the same defaults.
  api_port_ = move_node_ports(dir_.path());
  const std::string repo = (dir_.path() / "repo").string();
  // Removing the default bootstrap peers first leaves the relay as the only one, so the node finds
  // the others through the test network alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--repo-dir", repo, "bootstrap", "rm", "--all"},
        std::vector<std::string>{"--repo-dir", repo, "bootstrap", "add", network.relay_address()}}) {
    auto done = zarnu_kubo::testing::run_cli(args, dir_.path());
    if (done.status != 0) fail("bootstrap: " + done.err);
  }
  if (call("ipfs_daemon_start") != "Success") fail("ipfs_daemon_start: " + daemon_->output());
}

SyncNode::~SyncNode() {
  // A node the daemon started would outlive it.
  if (node_started_) call("ipfs_daemon_stop");
}

std::string SyncNode::call(const std::string& method, const Json& record) {
  return call_method(*daemon_, ports_.daemon, method, record);
}

// For methods that answer with the bare word Success; those that return a value go through call(),
// since their JSON would be taken for a failure.
void SyncNode::must(const std::string& method, const Json& record) {
  const auto answer = call(method, record);
  if (answer != "Success") fail(method + " " + record.dump() + ": " + answer);
}

zarnu_common::sqlite::Connection SyncNode::data() const {
  return checked(zarnu_common::sqlite::Connection::open((dir_.path() / "data").string()), "data");
}

// `from` is an offset into the raw output, colour codes included, because the cut comes before the
// stripping. An offset taken from the stripped text would point too early.
std::string SyncNode::lines(std::size_t from) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  return std::regex_replace(daemon_->output().substr(from), colour, "");
}

// The nested pairs become objects: ShareCreate with /a gives {"ShareCreate":{"path":"/a"}}.
Json path_record(const std::string& tag, const std::string& path) { return {{tag, {{"path", path}}}}; }
Json files_add(const std::string& source, const std::string& dest) {
  return {{"FilesAdd", {{"source", source}, {"dest", dest}}}};
}
Json files_get(const std::string& source, const std::string& dest) {
  return {{"FilesGet", {{"source", source}, {"dest", dest}}}};
}

// Matches do not overlap: "aa" is found once in "aaa", as the search goes on behind the match.
// `part` must not be empty, or the position would never advance.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string create_share(SyncNode& creator, const std::string& path) {
  // Asking first lets one creator make several shares without starting a running keeper again.
  if (creator.call("keeper_status") != R"({"KeeperStatusOutput":"Running"})") creator.must("keeper_start", nullptr);
  creator.must("files_mkdir", {{"FilesMkdir", {{"path", path}, {"recursive", true}}}});
  const auto answer = creator.call("share_create", path_record("ShareCreate", path));
  // Parsing without exceptions lets an answer that is plain error text be reported in full below.
  const auto parsed = Json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("ShareCreateOutput")) fail("share_create: " + answer);
  return parsed["ShareCreateOutput"]["id"].get<std::string>();
}

// Makes the member's state by hand, without invite or pass: the share id, master, first
// distribution and cid are copied from the creator, while the user, the sender chain and the mount
// entry are the member's own.
void add_member(SyncNode& creator, SyncNode& member, const std::string& sid_text, const std::string& mount) {
  member.must("files_mkdir", {{"FilesMkdir", {{"path", mount}, {"recursive", true}}}});
  const auto sid = checked(libp2p::base58::decode(sid_text), "share id");
  auto from = creator.data();
  struct Row {
    Bytes master, first_distr;
  };
  auto row = checked(from.query_one("SELECT master, first_distr FROM client_share WHERE sid = ?", {sid},
                                    [](zarnu_common::sqlite::Row& r) {
                                      return Row{r.blob(0), r.blob(1)};
                                    }),
                     "the creator's share");
  if (!row) fail("the creator has no share " + sid_text);
  auto cid = checked(from.query_one("SELECT cid FROM client_identity WHERE sid = ?", {sid},
                                    [](zarnu_common::sqlite::Row& r) { return r.text(0); }),
                     "the creator's identity");
  if (!cid) fail("the creator's share has no identity");

  auto to = member.data();
  // The mount directory, by its name (the tests give each a name of its own).
  const auto name = mount.substr(mount.rfind('/') + 1);
  auto eid = checked(to.query_one("SELECT id FROM client_entry WHERE name = ? AND kind = 1 AND rtime == 0", {name},
                                  [](zarnu_common::sqlite::Row& r) { return r.u64(0); }),
                     "the mount");
  if (!eid) fail("no mount directory " + mount);

  // The member's own chain, as its pass would hold it.
  const auto sender = zarnu_common::uuid_text(zarnu_common::random_uuid_v4());
  const auto distr_id = zarnu_common::random_uuid_v4();
  keys::SenderKey own;
  // Only the key record put into `own` is used further; the distribution message itself is
  // dropped.
  if (auto made = keys::create_distribution_message({sender, 1}, distr_id, own); !made) {
    fail("chain: " + made.error().message);
  }
  messages::MyDistribution my_distr;
  my_distr.set_sender(sender);
  my_distr.set_distr_id(std::string(distr_id.begin(), distr_id.end()));
  my_distr.set_sender_key(text(*own.record()));

  // The creator's chain, known as a join stores it.
  auto first = messages::decode_distribution(row->first_distr);
  if (!first) fail("the creator's first distribution does not decode");
  keys::SenderKey received;
  const Bytes message(first->message().begin(), first->message().end());
  // Turns the creator's message into the receiving key, which is stored below under the creator's
  // sender name.
  if (auto processed = keys::process_distribution_message({first->sender(), 1}, message, received); !processed) {
    fail("first distribution: " + processed.error().message);
  }

  const auto user = zarnu_common::random_array<32>();
  checked(to.execute(
              "INSERT INTO client_share(sid, master, user, first_distr, my_distr, eid, crtime, sync_time) "
              "VALUES (?, ?, ?, ?, ?, ?, strftime('%s', 'now'), 0)",
              {sid, row->master, Bytes(user.begin(), user.end()), row->first_distr, messages::encode(my_distr), *eid}),
          "share row");
  checked(to.execute("INSERT INTO client_identity (sid, cid) VALUES (?, ?)", {sid, *cid}), "identity row");
  checked(
      to.execute("REPLACE INTO client_distribution (sender, key) VALUES (?, ?)", {first->sender(), *received.record()}),
      "distribution row");
}

}  // namespace zarnu::testing

// Faults, and a join through the admission commands.
namespace zarnu::testing {
namespace {

// Kills each of `processes` with SIGKILL and waits until none runs.
void kill_all(const std::map<pid_t, unsigned long long>& processes, const std::string& what) {
  // All processes are signalled before any is waited for, and they share one deadline of 30
  // seconds. The start value goes with the pid so that a reused pid is not taken for the old
  // process.
  for (const auto& [pid, start] : processes) {
    if (still_running(pid, start)) ::kill(pid, SIGKILL);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const auto& [pid, start] : processes) {
    while (still_running(pid, start)) {
      if (std::chrono::steady_clock::now() > deadline) fail(what + " outlives SIGKILL");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// The value of the answer `{"<Tag>Output": value}` of `method`.
Json output_of(const std::string& method, const std::string& answer) {
  const auto parsed = Json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1) fail(method + ": " + answer);
  return parsed.begin().value();
}

}  // namespace

void SyncNetwork::crash_relay() {
  // Its destructor ends it with SIGKILL.
  relay_.reset();
}

void SyncNetwork::restart_relay() {
  relay_.emplace(relay_args_);
  if (!relay_->ready()) fail("relay restart: " + relay_->output());
}

void SyncNode::crash() {
  // The descendants must be listed while the daemon lives; once it is dead they get another parent
  // and can no longer be found through its pid.
  const auto node = descendants(daemon_->pid());
  ::kill(daemon_->pid(), SIGKILL);
  if (!daemon_->wait_exit()) fail("the daemon outlives SIGKILL");
  // Keeps the destructor from calling a daemon that is gone.
  node_started_ = false;
  kill_all(node, "the crashed daemon's node");
}

void SyncNode::crash_node() {
  const auto node = descendants(daemon_->pid());
  // With nothing to kill, a test of the node's crash would pass without one. The daemon itself
  // keeps running.
  if (node.empty()) fail("the daemon runs no node");
  kill_all(node, "the node");
}

void SyncNode::restart() {
  // A zero wait only asks whether the daemon has already ended; one that still runs is crashed
  // first. Either way its lines are saved before the process object, which holds the output, is
  // destroyed.
  if (daemon_->wait_exit(std::chrono::milliseconds(0))) {
    earlier_lines_ += lines();
  } else {
    crash();
    earlier_lines_ += lines();
  }
  daemon_.reset();
  daemon_.emplace(dir_.path(), options_);
  if (!daemon_->start_serving()) fail("the daemon does not serve after a restart: " + daemon_->output());
  // No ipfs_init here: the repository in the directory survived, with its moved ports and
  // bootstrap list.
  if (call("ipfs_daemon_start") != "Success") fail("ipfs_daemon_start after a restart: " + daemon_->output());
  node_started_ = true;
}

// The two sides take turns, each step needing the previous answer: the creator's invite code makes
// the member's pass, the creator accepts the pass by its id, and then the member can join. The
// null path leaves the mount to the daemon, and the place it chose is returned.
std::string join_share(SyncNode& creator, SyncNode& member, const std::string& sid) {
  const auto code =
      output_of("invite_create", creator.call("invite_create", {{"InviteCreate", {{"sid", sid}, {"name", nullptr}}}}));
  const auto pid = output_of(
      "pass_create",
      member.call("pass_create", {{"PassCreate", {{"invite", code}, {"name", nullptr}, {"message", nullptr}}}}));
  creator.must("pass_accept", {{"PassAccept", {{"sid", sid}, {"pid", pid}}}});
  const auto joined =
      output_of("pass_join", member.call("pass_join", {{"PassJoin", {{"pid", pid}, {"path", nullptr}}}}));
  return joined.at("path").get<std::string>();
}

}  // namespace zarnu::testing
