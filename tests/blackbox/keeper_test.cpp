// keeper_start, keeper_stop and keeper_status through JSON-RPC, against the
// real daemon, its Kubo-compatible node and the relay program, in a
// network namespace of the test's own (keeper_daemon.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/src/console.h"
#include "common/src/random.h"
#include "common/src/sqlite.h"
#include "groupcred/src/groupcred.h"
#include "libp2p/tests/transport/node_peer.h"
#include "protocol/src/p2p/codec.h"
#include "protocol/src/p2p/messages.h"
#include "protocol/src/p2p/substream.h"
#include "tests/blackbox/keeper_daemon.h"
#include "tests/blackbox/keeper_peer.h"
#include "tests/support/raw_http.h"

namespace zarnu::testing {
namespace {

using zarnu_protocol::keeper::identity::Identity;
using zarnu_protocol::p2p::Request;
using zarnu_protocol::p2p::Response;

// Where in `lines` each of `prefixes` first shows, in order; fails the test
// for one missing or out of order.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
  auto from = lines.begin();
  for (const auto& prefix : prefixes) {
    auto found = std::find_if(from, lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(found, lines.end()) << "no \"" << prefix << "\" line after the earlier ones in:\n"
                                  << ::testing::PrintToString(lines);
    from = found + 1;
  }
}

bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

libp2p::PeerId peer_of(const std::string& text) { return libp2p::PeerId::from_base58(text).value(); }

std::uint32_t today() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() / 86400);
}

// The first 16 bytes of the ed25519 key that an identity peer id holds.
groupcred::Aci aci_of(const libp2p::PeerId& peer) {
  groupcred::Aci aci{};
  const auto key = peer.public_key();
  EXPECT_TRUE(key) << peer.to_base58() << " holds no key";
  if (key) std::copy_n(key->data().begin(), aci.size(), aci.begin());
  return aci;
}

// A Credential reply that the keeper's published parameters accept for the
// requester's ACI today.
void expect_credential_for(const Response& reply, const Identity& record, const libp2p::PeerId& requester) {
  ASSERT_EQ(reply.content_case(), Response::kCredential) << zarnu_protocol::p2p::debug_form(reply);
  const auto& content = reply.credential().content();
  EXPECT_EQ(content.size(), 321u);
  auto keeper = groupcred::ServerPublicParams::deserialize(libp2p::as_bytes(record.params()));
  ASSERT_TRUE(keeper.ok());
  auto response = groupcred::AuthCredentialResponse::deserialize(libp2p::as_bytes(content));
  ASSERT_TRUE(response.ok());
  EXPECT_TRUE(keeper->receive(aci_of(requester), today(), *response).has_value());
}

Response decode_response(const std::string& hex) {
  const auto bytes = libp2p::from_hex(hex);
  Response response;
  EXPECT_TRUE(bytes && response.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) << hex;
  return response;
}

using KeeperCommands = KeeperDaemon;

// The keeper's state through the commands, and what a start needs before
// anything happens: the IPFS node's API.
TEST_F(KeeperCommands, StatusStopAndStartBeforeTheNode) {
  EXPECT_EQ(call("keeper_status"), R"({"KeeperStatusOutput":"Stopped"})");
  EXPECT_EQ(call("keeper_stop"), "Failure: [E32101] keeper process is not running");
  EXPECT_EQ(call("keeper_start"), "Failure: [E20003] start ipfs daemon process first");
  EXPECT_TRUE(keeper_lines().empty()) << ::testing::PrintToString(keeper_lines());
  // A parameter changes nothing.
  EXPECT_EQ(call_method(ports_.daemon, "keeper_status", {{"FilesLs", {{"path", "/"}}}}),
            R"({"KeeperStatusOutput":"Stopped"})");
}

// A relay whose AutoNAT server reaches the keeper back: the keeper is
// public, publishes its own address, and runs until stopped.
TEST_F(KeeperCommands, PublicPath) {
  start_node();
  const auto from = output_size();
  ASSERT_EQ(call("keeper_start"), "Success");
  const auto lines = keeper_lines(from);
  expect_in_order(lines, {"Local - peer_id: ", "Relay - addr: " + relay_address(), "Listening on ", "AutoNat - ",
                          "Identity - cid: "});
  EXPECT_FALSE(has_line(lines, "Relay - Reservation")) << "a public keeper reserves nothing";
  EXPECT_EQ(call("keeper_status"), R"({"KeeperStatusOutput":"Running"})");
  const auto second = output_size();
  EXPECT_EQ(call("keeper_start"), "Failure: [E32100] keeper process is already running");
  EXPECT_FALSE(has_line(keeper_lines(second), "Local - peer_id: ")) << "a refused start begins nothing";

  const auto record = resolve(logged("Identity - cid: ", from));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->addr(), "/ip4/127.0.0.1/tcp/" + std::to_string(ports_.keeper));
  EXPECT_FALSE(record->relay());
  EXPECT_EQ(record->id(), logged("Local - peer_id: ", from));
  EXPECT_EQ(record->params().size(), 65u);

  EXPECT_EQ(call("keeper_stop"), "Success");
  EXPECT_EQ(call("keeper_status"), R"({"KeeperStatusOutput":"Stopped"})");
  EXPECT_EQ(call("keeper_stop"), "Failure: [E32101] keeper process is not running");
}

// A relay that will not dial the keeper back: the keeper reserves a slot
// and publishes the relay's address.
TEST_F(KeeperCommands, RelayPath) {
  start_relay(false);
  start_node();
  const auto from = output_size();
  ASSERT_EQ(call("keeper_start"), "Success");
  expect_in_order(keeper_lines(from), {"Local - peer_id: ", "Relay - addr: ", "Listening on ", "AutoNat - ",
                                       "Relay - ReservationReqAccepted", "Identity - cid: "});
  const auto record = resolve(logged("Identity - cid: ", from));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->addr(), relay_address());
  EXPECT_TRUE(record->relay());
  EXPECT_EQ(record->id(), logged("Local - peer_id: ", from));
  EXPECT_EQ(call("keeper_stop"), "Success");
}

// A stop closes the node before it answers and a start makes a new one:
// every start has a new peer id under the same name and parameters, and a
// new connection reaches the new id, never a listener left from before.
TEST_F(KeeperCommands, TwentyStopStartCycles) {
  start_node();
  ASSERT_EQ(call("keeper_start"), "Success");
  const std::string name = logged("Identity - cid: ");
  const auto first = resolve(name);
  ASSERT_TRUE(first);
  std::string previous = first->id();
  const auto address = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(ports_.keeper)).value();
  for (int cycle = 1; cycle <= 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(call("keeper_stop"), "Success");
    // The stop answered once the node was closed: no listener of it is left.
    EXPECT_NO_THROW(SilentListener(ports_.keeper, true));
    const auto from = output_size();
    ASSERT_EQ(call("keeper_start"), "Success");
    const std::string id = logged("Local - peer_id: ", from);
    EXPECT_NE(id, previous);
    EXPECT_EQ(logged("Identity - cid: ", from), name);
    const auto record = resolve(name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id(), id);
    EXPECT_EQ(record->params(), first->params());
    KeeperPeer member;
    const auto reply = member.ask(peer_of(id), address, credential_request());
    ASSERT_TRUE(std::holds_alternative<Response>(reply)) << std::get<std::string>(reply);
    expect_credential_for(std::get<Response>(reply), *record, member.peer());
    previous = id;
  }
  EXPECT_EQ(call("keeper_stop"), "Success");
}

// A js-libp2p relay (no AutoNAT server there): the keeper learns nothing of
// its reachability, reserves a slot and is reached through the circuit.
TEST_F(KeeperCommands, RelayPathOnAJsRelay) {
  libp2p::testing::NodePeer relay("relay_peer.mjs", {"relay"});
  const auto first = relay.next_line();
  ASSERT_TRUE(first && first->contains("addrs")) << (first ? first->dump() : "no line");
  const std::string address = (*first)["addrs"].at(0).get<std::string>();
  start_node({address});
  const auto from = output_size();
  ASSERT_EQ(call("keeper_start"), "Success");
  expect_in_order(keeper_lines(from),
                  {"Relay - addr: " + address, "AutoNat - ", "Relay - ReservationReqAccepted", "Identity - cid: "});
  const auto record = resolve(logged("Identity - cid: ", from));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->addr(), address);
  EXPECT_TRUE(record->relay());
  const auto keeper = peer_of(record->id());
  KeeperPeer member;
  const auto reply = member.ask(keeper, circuit(address, keeper), credential_request());
  ASSERT_TRUE(std::holds_alternative<Response>(reply)) << std::get<std::string>(reply);
  expect_credential_for(std::get<Response>(reply), *record, member.peer());
  EXPECT_EQ(call("keeper_stop"), "Success");
}

// js-libp2p peers at the keeper's public address: an ed25519 peer gets a
// credential for its own ACI, an RSA peer (whose id holds no key) E32204.
TEST_F(KeeperCommands, JsPeersAtThePublicAddress) {
  start_node();
  ASSERT_EQ(call("keeper_start"), "Success");
  const auto record = resolve(logged("Identity - cid: "));
  ASSERT_TRUE(record);
  const std::string address = record->addr() + "/p2p/" + record->id();
  {
    libp2p::testing::NodePeer js("relay_peer.mjs", {"dial", address, "0a00"});
    const auto line = js.next_line();
    ASSERT_TRUE(line && line->contains("response")) << (line ? line->dump() : "no line");
    expect_credential_for(decode_response((*line)["response"]), *record, peer_of((*line)["peer"]));
  }
  {
    libp2p::testing::NodePeer js("relay_peer.mjs", {"dial", address, "0a00", "--rsa"});
    const auto line = js.next_line();
    ASSERT_TRUE(line && line->contains("response")) << (line ? line->dump() : "no line");
    const auto reply = decode_response((*line)["response"]);
    ASSERT_EQ(reply.content_case(), Response::kError);
    EXPECT_EQ(reply.error().desc().rfind("[E32204] ", 0), 0u) << reply.error().desc();
  }
  EXPECT_EQ(call("keeper_stop"), "Success");
}

// Through the relay circuit, with colours on: a request without content gets
// one red line and no answer, and the next request is answered.
class KeeperOnColours : public KeeperDaemon {
 protected:
  DaemonProcess::Options daemon_options() const override {
    DaemonProcess::Options options;
    options.env["CLICOLOR_FORCE"] = "1";
    return options;
  }
};

TEST_F(KeeperOnColours, RequestsThroughTheRelayCircuit) {
  start_relay(false);
  start_node();
  ASSERT_EQ(call("keeper_start"), "Success");
  const auto record = resolve(logged("Identity - cid: "));
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->relay());
  const auto keeper = peer_of(record->id());
  KeeperPeer member;
  const auto from = output_size();
  const auto unanswered = member.ask(keeper, circuit(record->addr(), keeper), empty_request());
  ASSERT_TRUE(std::holds_alternative<Response>(unanswered)) << std::get<std::string>(unanswered);
  EXPECT_EQ(std::get<Response>(unanswered).content_case(), Response::CONTENT_NOT_SET);
  const auto answered = member.ask(keeper, circuit(record->addr(), keeper), credential_request());
  ASSERT_TRUE(std::holds_alternative<Response>(answered)) << std::get<std::string>(answered);
  expect_credential_for(std::get<Response>(answered), *record, member.peer());

  const std::string ids = "..." + member.peer().to_base58().substr(44) + " -> ..." + record->id().substr(44);
  const std::string red =
      zarnu_common::console::format_line(zarnu_common::console::Tag::Keeper, "Unexpected request - " + ids, true, true);
  const std::string output = daemon_->output().substr(from);
  EXPECT_NE(output.find(red), std::string::npos) << output;
  const auto lines = keeper_lines(from);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unexpected request - " + ids), 1);
  expect_in_order(lines, {"Unexpected request - " + ids, "Request received - " + ids});
  EXPECT_EQ(call("keeper_stop"), "Success");
}

// keeper_status and keeper_stop asked while a start runs wait for it and
// answer after it, in the order they came, with its outcome.
struct Overlap {
  const char* name;
  bool succeeds;
  std::string status;
  std::string stop;
};

class KeeperOverlap : public KeeperDaemon, public ::testing::WithParamInterface<Overlap> {};

TEST_P(KeeperOverlap, StatusAndStopAskedDuringAStartAnswerAfterIt) {
  const auto& c = GetParam();
  if (c.succeeds) {
    start_node();
  } else {
    // Nothing listens there: the start fails after its waits (E32106).
    const auto nobody = libp2p::PeerId::from_public_key(libp2p::Ed25519PrivateKey::generate().public_key());
    start_node({"/ip4/127.0.0.1/tcp/" + std::to_string(free_port()) + "/p2p/" + nobody.to_base58()});
  }
  auto start = std::async(std::launch::async, [&] { return call("keeper_start"); });
  ASSERT_TRUE(daemon_->wait_for_output("Keeper | Local - peer_id: "));
  auto status = std::async(std::launch::async, [&] { return call("keeper_status"); });
  ASSERT_TRUE(daemon_->wait_for_output("Command: keeper_status   Param"));
  auto stop = std::async(std::launch::async, [&] { return call("keeper_stop"); });
  ASSERT_TRUE(daemon_->wait_for_output("Command: keeper_stop   Param"));
  const std::string started = start.get();
  EXPECT_EQ(started.rfind(c.succeeds ? "Success" : "Failure: [E32106] ", 0), 0u) << started;
  EXPECT_EQ(status.get(), c.status);
  EXPECT_EQ(stop.get(), c.stop);

  // Both were asked before the start ended, so their answers show that
  // they waited for it (and, after a success, the status that the stop
  // came after it).
  const std::string output = daemon_->output();
  EXPECT_LT(output.find("Command: keeper_stop   Param"), output.find("Command: keeper_start   Output"));
}

INSTANTIATE_TEST_SUITE_P(KeeperCommands, KeeperOverlap,
                         ::testing::Values(Overlap{"StartSucceeds", true, R"({"KeeperStatusOutput":"Running"})",
                                                   "Success"},
                                           Overlap{"StartFails", false, R"({"KeeperStatusOutput":"Stopped"})",
                                                   "Failure: [E32101] keeper process is not running"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A member of a share the keeper keeps: its credential from the keeper and
// the permissions its requests show.
struct Member {
  KeeperPeer peer;
  groupcred::GroupSecretParams group =
      groupcred::GroupSecretParams::derive(groupcred::GroupMasterKey(zarnu_common::random_array<32>()));
  Request::Permissions permissions;
};

// keeper_stop while the keeper handles a Push that the test holds up (it
// holds the database's lock): the stop waits for the Push, whose reply
// still reaches the member, and only then answers.
TEST_F(KeeperCommands, StopDuringAHeldPushAnswersAfterItsReply) {
  start_node();
  // The stop's caller waits for its answer, or hangs up: the keeper counts
  // as stopped only once its loop has ended, either way.
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "the caller hangs up" : "the caller waits");
    const std::size_t from = output_size();
    const std::size_t round = hang_up ? 2 : 1;
    ASSERT_EQ(call("keeper_start"), "Success");
    const auto record = resolve(logged("Identity - cid: ", from));
    ASSERT_TRUE(record);
    const auto keeper = peer_of(record->id());
    const auto address = libp2p::Multiaddr::parse(record->addr()).value();

    Member member;
    const auto credential = member.peer.ask(keeper, address, credential_request());
    ASSERT_TRUE(std::holds_alternative<Response>(credential)) << std::get<std::string>(credential);
    auto keeper_public = groupcred::ServerPublicParams::deserialize(libp2p::as_bytes(record->params()));
    ASSERT_TRUE(keeper_public.ok());
    auto response = groupcred::AuthCredentialResponse::deserialize(
        libp2p::as_bytes(std::get<Response>(credential).credential().content()));
    ASSERT_TRUE(response.ok());
    const auto aci = aci_of(member.peer.peer());
    const auto auth = keeper_public->receive(aci, today(), *response);
    ASSERT_TRUE(auth);
    const auto share = member.group.public_params().serialize();
    const auto presentation = keeper_public->present(zarnu_common::random_array<32>(), member.group, *auth).serialize();

    // The keeper keeps the share: its creator's member row.
    const std::string data = (dir_.path() / "data").string();
    auto rows = zarnu_common::sqlite::Connection::open(data);
    ASSERT_TRUE(rows.ok());
    const auto sid = member.group.group_id();
    const auto uid = member.group.encrypt_aci(aci).serialize();
    ASSERT_TRUE(
        rows->execute("INSERT INTO keeper_member (sid, uid, role) VALUES (?, ?, ?)", {sid, uid, std::uint64_t{254}})
            .ok());

    Request push;
    auto* permissions = push.mutable_push()->mutable_permissions();
    permissions->set_share(std::string(share.begin(), share.end()));
    permissions->set_presentation(std::string(presentation.begin(), presentation.end()));
    for (int i = 0; i < 5; ++i) {
      auto* event = push.mutable_push()->add_events();
      event->set_sender("sender");
      event->set_content(std::string(300, static_cast<char>('a' + i + 5 * static_cast<int>(round))));
      event->set_action(2);
    }

    auto lock = zarnu_common::sqlite::Connection::open(data);
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(lock->execute_batch("BEGIN EXCLUSIVE").ok());
    auto pushed = std::async(std::launch::async, [&] { return member.peer.ask(keeper, address, push); });
    ASSERT_TRUE(daemon_->wait_for_output("Handling a request Push", std::chrono::seconds(60), round));
    std::future<std::string> stop;
    std::future<std::pair<std::string, bool>> status;
    std::atomic<bool> released = false;
    if (!hang_up) {
      stop = std::async(std::launch::async, [&] { return call("keeper_stop"); });
      ASSERT_TRUE(daemon_->wait_for_output("Command: keeper_stop   Param", std::chrono::seconds(60), round));
      EXPECT_NE(stop.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the stop did not wait";
    } else {
      {
        zarnu::testing::RawHttp caller(ports_.daemon);
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"keeper_stop"})";
        ASSERT_TRUE(caller.send(caller.request("POST", "/", "Content-Type: application/json\r\n", body.size(), body)));
        ASSERT_TRUE(daemon_->wait_for_output("Command: keeper_stop   Param", std::chrono::seconds(60), round));
      }  // hangs up
      // Asked after the stop: it answers once the stop is over, which is
      // once the held Push is answered and the loop has ended.
      status = std::async(std::launch::async, [&] { return std::pair{call("keeper_status"), released.load()}; });
      EXPECT_NE(status.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the stop did not wait";
    }
    released = true;
    ASSERT_TRUE(lock->execute_batch("ROLLBACK").ok());

    const auto reply = pushed.get();
    ASSERT_TRUE(std::holds_alternative<Response>(reply)) << std::get<std::string>(reply);
    EXPECT_EQ(std::get<Response>(reply).content_case(), Response::kPush)
        << zarnu_protocol::p2p::debug_form(std::get<Response>(reply));
    if (!hang_up) {
      EXPECT_EQ(stop.get(), "Success");
    } else {
      const auto [answer, after_release] = status.get();
      EXPECT_EQ(answer, R"({"KeeperStatusOutput":"Stopped"})");
      EXPECT_TRUE(after_release);
    }
  }
}

// A peer cannot make the keeper hold more than eight exchanges of one
// connection at once, nor open more than eight connections under one peer
// id; those within the bounds are answered.
TEST_F(KeeperCommands, ExchangesAndConnectionsOfOnePeerAreBounded) {
  start_node();
  ASSERT_EQ(call("keeper_start"), "Success");
  const auto record = resolve(logged("Identity - cid: "));
  ASSERT_TRUE(record);
  const auto keeper = peer_of(record->id());
  const auto address = libp2p::Multiaddr::parse(record->addr() + "/p2p/" + record->id()).value();

  using namespace zarnu_protocol::p2p;
  KeeperPeer member;
  const auto outcomes = member.call([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto connection = co_await member.swarm()->dial(address);
    if (!connection) co_return std::vector<std::string>{"dial: " + connection.error().message()};
    auto keep = member.swarm()->keep_alive(**connection);
    // Nine substreams at once, none with its request yet.
    std::vector<std::unique_ptr<Substream>> streams;
    for (int i = 0; i < 9; ++i) {
      auto opened = co_await (*connection)->open_stream(std::string(kProtocolName));
      if (!opened) co_return std::vector<std::string>{"open: " + opened.error().message()};
      streams.push_back(std::make_unique<Substream>(opened->stream));
    }
    Codec codec;
    for (auto& stream : streams) {
      auto written = co_await codec.write_request(*stream, credential_request());
      auto read = co_await codec.read_response(*stream);
      if (!written.ok()) {
        out.push_back("refused: " + written.error().text);
      } else if (!read.ok()) {
        out.push_back("refused: " + read.error().text);
      } else {
        out.push_back(read->content_case() == Response::kCredential ? "answered" : debug_form(*read));
      }
    }
    co_return out;
  });
  ASSERT_EQ(outcomes.size(), 9u) << ::testing::PrintToString(outcomes);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(outcomes[i], "answered") << i;
  EXPECT_EQ(outcomes[8].rfind("refused: ", 0), 0u) << outcomes[8];

  // Nine peers under one key, each holding its connection open.
  const auto key = libp2p::Ed25519PrivateKey::generate();
  std::vector<std::unique_ptr<KeeperPeer>> twins;
  std::vector<libp2p::swarm::KeepAlive> held;
  for (int i = 0; i < 9; ++i) {
    twins.push_back(std::make_unique<KeeperPeer>(key));
    auto& twin = *twins.back();
    held.push_back(twin.call([&]() -> boost::asio::awaitable<libp2p::swarm::KeepAlive> {
      auto connection = co_await twin.swarm()->dial(address);
      if (!connection) co_return libp2p::swarm::KeepAlive();
      co_return twin.swarm()->keep_alive(**connection);
    }));
    if (i < 8) {
      ASSERT_TRUE(daemon_->wait_for_output("ConnectionEstablished { peer_id: " + twin.peer().to_base58(),
                                           std::chrono::seconds(60), i + 1));
    } else {
      ASSERT_TRUE(daemon_->wait_for_output("ConnectionRefused"));
    }
  }
  int answered = 0;
  for (auto& twin : twins)
    answered += std::holds_alternative<Response>(twin->ask(keeper, address, credential_request()));
  EXPECT_EQ(answered, 8);
  EXPECT_TRUE(has_line(keeper_lines(), "Swarm - ConnectionRefused"));
  for (std::size_t i = 0; i < held.size(); ++i) {
    twins[i]->call([&]() -> boost::asio::awaitable<bool> {
      held[i] = libp2p::swarm::KeepAlive();
      co_return true;
    });
  }
  EXPECT_EQ(call("keeper_stop"), "Success");
}

// Why a start fails, where it stops, and that it leaves nothing behind: the
// keeper stays stopped and its port is free again.
enum class Trouble { EmptyBootstrap, DnsaddrOnly, TcpWithoutPeer, PortHeld, RelayDown, RelaySilent, RelayRefusing };

struct StartFailure {
  const char* name;
  Trouble trouble;
  std::string failure;  // the answer, or its beginning
  std::vector<std::string> lines;
  std::string absent;  // a line that must not come
};

class KeeperStartFailure : public KeeperDaemon, public ::testing::WithParamInterface<StartFailure> {
 protected:
  std::string some_peer() const {
    return libp2p::PeerId::from_public_key(libp2p::Ed25519PrivateKey::generate().public_key()).to_base58();
  }
};

TEST_P(KeeperStartFailure, EndsStoppedWithItsPortFree) {
  const auto& c = GetParam();
  std::optional<SilentListener> held;
  const std::string unreachable = "/ip4/127.0.0.1/tcp/" + std::to_string(free_port()) + "/p2p/" + some_peer();
  switch (c.trouble) {
    case Trouble::EmptyBootstrap: start_node(std::vector<std::string>{}); break;
    case Trouble::DnsaddrOnly: start_node({"/dnsaddr/bootstrap.libp2p.io/p2p/" + some_peer()}); break;
    case Trouble::TcpWithoutPeer:
      start_node(std::vector<std::string>{});
      write_bootstrap({"/dnsaddr/bootstrap.libp2p.io/p2p/" + some_peer(), "/ip4/127.0.0.1/tcp/4001"});
      break;
    case Trouble::PortHeld:
      held.emplace(ports_.keeper, true);
      start_node();
      break;
    case Trouble::RelayDown: start_node({unreachable}); break;
    case Trouble::RelaySilent:
      held.emplace(free_port(), false);
      start_node({"/ip4/127.0.0.1/tcp/" + std::to_string(held->port()) + "/p2p/" + some_peer()});
      break;
    case Trouble::RelayRefusing:
      start_relay(false, {"--max-reservations", "0"});
      start_node();
      break;
  }
  const auto from = output_size();
  const std::string answer = call("keeper_start");
  EXPECT_EQ(answer.substr(0, c.failure.size()), c.failure) << answer;
  const auto lines = keeper_lines(from);
  expect_in_order(lines, c.lines);
  EXPECT_FALSE(has_line(lines, c.absent)) << ::testing::PrintToString(lines);
  EXPECT_EQ(call("keeper_status"), R"({"KeeperStatusOutput":"Stopped"})");
  if (c.trouble != Trouble::PortHeld) {
    // A plain listener binds only where no listener of the keeper is left.
    EXPECT_NO_THROW(SilentListener(ports_.keeper, true));
  }
}

const std::string kNoReservation = "Failure: [E32106] no relay reservation: ";

INSTANTIATE_TEST_SUITE_P(KeeperCommands, KeeperStartFailure,
                         ::testing::Values(StartFailure{"EmptyBootstrap",
                                                        Trouble::EmptyBootstrap,
                                                        "Failure: [E32102] bootstrap address getting error",
                                                        {"Local - peer_id: "},
                                                        "Relay - addr: "},
                                           StartFailure{"DnsaddrOnly",
                                                        Trouble::DnsaddrOnly,
                                                        "Failure: [E32102] bootstrap address getting error",
                                                        {"Local - peer_id: "},
                                                        "Relay - addr: "},
                                           // The address is checked for its peer id after the listening second.
                                           StartFailure{"TcpWithoutPeer",
                                                        Trouble::TcpWithoutPeer,
                                                        "Failure: [E32102] bootstrap address getting error",
                                                        {"Local - peer_id: ", "Relay - addr: /ip4/127.0.0.1/tcp/4001",
                                                         "Listening on "},
                                                        "AutoNat - "},
                                           StartFailure{"PortHeld",
                                                        Trouble::PortHeld,
                                                        "Failure: [E32103] ",
                                                        {"Local - peer_id: ", "Relay - addr: "},
                                                        "Listening on "},
                                           StartFailure{"RelayDown",
                                                        Trouble::RelayDown,
                                                        kNoReservation,
                                                        {"Listening on ", "AutoNat - ", "Relay - ReservationReqFailed"},
                                                        "Identity - cid: "},
                                           StartFailure{"RelaySilent",
                                                        Trouble::RelaySilent,
                                                        kNoReservation,
                                                        {"Listening on ", "AutoNat - ", "Relay - ReservationReqFailed"},
                                                        "Identity - cid: "},
                                           StartFailure{"RelayRefusing",
                                                        Trouble::RelayRefusing,
                                                        kNoReservation + "RESERVATION_REFUSED",
                                                        {"Listening on ", "AutoNat - ", "Relay - ReservationReqFailed"},
                                                        "Identity - cid: "}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zarnu::testing
