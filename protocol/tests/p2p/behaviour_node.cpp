/*
 * Runs a p2p node on its own thread inside a network namespace and lets a test's thread drive it
 * by blocking calls. Swarm and behaviour are touched on the node's thread, reached through call()
 * or a spawned coroutine. There the pump hands events to take(), which reacts to them and then
 * files them in a record guarded by a mutex; waiting tests are woken through the condition
 * variable and read results from that record. The relay program, by contrast, is a child process
 * whose printed lines give its peer id. start_keeper joins the two into a keeper's start-up.
 */
#include "protocol/tests/p2p/behaviour_node.h"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/src/p2p/transport.h"
#include "tests/support/build_paths.h"

namespace zarnu_protocol::p2p::testing {

using libp2p::Multiaddr;

std::string answer_of(const libp2p::PeerId& peer) { return "answered by " + peer.to_base58(); }

BehaviourNode::BehaviourNode(const zarnu::testing::Namespace& ns, Options options)
    : BehaviourNode(ns, std::move(options), libp2p::Ed25519PrivateKey::generate()) {}

// The key comes in as a parameter because the peer id, the transport and the behaviour must all
// derive from the same one.
BehaviourNode::BehaviourNode(const zarnu::testing::Namespace& ns, Options options, libp2p::Ed25519PrivateKey key)
    : thread_(ns), peer_(libp2p::PeerId::from_public_key(key.public_key())) {
  // Without its thread nothing can be built: behaviour_ stays null, so ok() is false, and the
  // destructor has nothing to close.
  if (!thread_.ok()) {
    error_ = "cannot enter " + ns.name();
    return;
  }
  thread_.call([&] {
    auto transport = make_relay_tcp_transport(thread_.executor(), key);
    if (!transport) {
      error_ = transport.error().text();
      return;
    }
    swarm_ = transport->swarm;
    auto made = Behaviour::create(transport->relay, key, peer_, options.config);
    if (!made) {
      error_ = made.error().text();
      transport->relay->close();
      swarm_->close();
      return;
    }
    // Set before the pump is spawned, since the pump takes its own copy of this pointer when it
    // starts.
    behaviour_ = *made;
    if (options.pump) boost::asio::co_spawn(thread_.context(), pump(), boost::asio::detached);
  });
}

BehaviourNode::~BehaviourNode() {
  if (!thread_.ok()) return;
  thread_.call([&] {
    // Must come before the closes: a pump that resumes from next_event() afterwards sees the flag
    // and returns instead of taking another event from a node being torn down.
    closing_ = true;
    if (behaviour_) behaviour_->close();
    if (swarm_) swarm_->close();
    behaviour_.reset();
    swarm_.reset();
  });
}

boost::asio::awaitable<void> BehaviourNode::pump() {
  auto behaviour = behaviour_;  // alive as long as the pump
  for (;;) {
    auto event = co_await behaviour->next_event();
    if (closing_) co_return;
    take(std::move(event));
  }
}

// Works in two steps. Replies and swarm changes come first, without the lock; then all that the
// event adds to the record goes in under one lock, so a waiting test sees an event's effects
// together.
void BehaviourNode::take(Event event) {
  const auto line = debug_form(event);
  std::optional<std::pair<RequestId, std::string>> answer;
  std::optional<Multiaddr> confirmed;
  if (auto* e = std::get_if<event::Identify>(&event)) {
    // Where a peer sees us is where others may reach us.
    auto* identified = std::get_if<libp2p::swarm::Identified>(&e->inner);
    // An address observed through a relay circuit is left out, as it describes the relayed path
    // and not a place where this node can be dialled directly.
    if (identified && identified->info.observed_addr &&
        !identified->info.observed_addr->has(libp2p::Protocol::P2pCircuit)) {
      confirmed = *identified->info.observed_addr;
      swarm_->add_external_address(*confirmed);
    }
  } else if (auto* z = std::get_if<event::Zarnu>(&event)) {
    if (auto* request = std::get_if<InboundRequest>(&z->inner)) {
      Response response;
      // The answer travels in the response's error description, which is why the ResponseReceived
      // branch below reads error().desc() as the normal result.
      response.mutable_error()->set_desc(answer_of(peer_));
      request->channel.send(std::move(response));
    } else if (auto* received = std::get_if<ResponseReceived>(&z->inner)) {
      answer.emplace(received->id, received->response.error().desc());
    } else if (auto* failed = std::get_if<OutboundFailure>(&z->inner)) {
      // A failure also counts as the request's end, so request() returns its text at once instead
      // of running into its timeout.
      answer.emplace(failed->id, failed->text);
    }
  }
  std::lock_guard lock(mutex_);
  record_.lines.push_back(line);
  if (confirmed) record_.confirmed.push_back(*confirmed);
  if (auto* a = std::get_if<event::AutoNat>(&event)) {
    if (auto* changed = std::get_if<libp2p::autonat::StatusChanged>(&a->inner)) {
      record_.nat_changes.push_back(changed->new_status);
    } else if (auto* probe = std::get_if<libp2p::autonat::ProbeFinished>(&a->inner)) {
      record_.probes.push_back(*probe);
    }
  } else if (auto* r = std::get_if<event::Relay>(&event)) {
    record_.reservations += std::holds_alternative<libp2p::relay::ReservationAccepted>(r->inner) ? 1 : 0;
  } else if (auto* d = std::get_if<event::Dcutr>(&event)) {
    record_.dcutr.push_back(d->inner);
  } else if (auto* m = std::get_if<event::Mdns>(&event)) {
    if (auto* found = std::get_if<libp2p::mdns::Discovered>(&m->inner)) {
      record_.discovered.insert(record_.discovered.end(), found->peers.begin(), found->peers.end());
    }
  }
  // Keyed by request id, so answers to several requests under way at once do not mix.
  if (answer) record_.answers[answer->first] = answer->second;
  changed_.notify_all();
}

Multiaddr BehaviourNode::listen(const std::string& address) {
  auto bound = call([&] { return swarm_->listen(Multiaddr::parse(address).value()); });
  EXPECT_TRUE(bound) << bound.error().message();
  // The expectation above does not end the test, so a failed listen carries on with an empty
  // address.
  return bound ? *bound : Multiaddr();
}

Multiaddr BehaviourNode::listen_address_at(const std::string& ip) {
  auto all = call([&] { return swarm_->listen_addresses(); });
  for (const auto& a : all) {
    if (a.to_string().starts_with("/ip4/" + ip + "/tcp/")) return a;
  }
  ADD_FAILURE() << "no listen address at " << ip;
  return Multiaddr();
}

void BehaviourNode::add_autonat_server(const Multiaddr& server) {
  // The address must carry a peer id, which is dereferenced unchecked; the server is registered
  // under that id with the rest as its address.
  call([&] { behaviour_->autonat.client->add_server(*server.peer_id(), server.without_peer()); });
}

bool BehaviourNode::listen_via(const Multiaddr& relay) {
  auto listening = call([&] { return swarm_->listen(relay.with(libp2p::Component::p2p_circuit())); });
  EXPECT_TRUE(listening) << listening.error().message();
  // True means that the listen was accepted; an accepted reservation is a separate event, counted
  // in the record's reservations.
  return listening.ok();
}

std::optional<std::string> BehaviourNode::dial(const Multiaddr& address) {
  // dial is a coroutine, so it is spawned on the node's context and the caller blocks on the
  // future. Capturing by reference holds because get() outlasts the coroutine. Calling this from
  // the node's own thread would deadlock, as that thread has to run the dial.
  auto made = boost::asio::co_spawn(
                  thread_.context(),
                  [&]() -> boost::asio::awaitable<std::optional<std::string>> {
                    auto c = co_await swarm_->dial(address);
                    if (c) co_return std::nullopt;
                    co_return c.error().message();
                  },
                  boost::asio::use_future)
                  .get();
  return made;
}

void BehaviourNode::add_address(const libp2p::PeerId& peer, const Multiaddr& address) {
  call([&] { swarm_->add_address(peer, address); });
}

std::string BehaviourNode::request(const libp2p::PeerId& peer, std::chrono::milliseconds timeout) {
  const auto id = call([&] {
    Request ping;
    ping.mutable_pass()->set_content("ping");
    return behaviour_->zarnu->send_request(peer, std::move(ping));
  });
  // What the caller gets on timeout. That is also the outcome for a node made without a pump,
  // since nothing then fills the record's answers.
  std::string answer = "no answer";
  // An answer that arrives before this wait begins is not lost: it is already in the record, and
  // the condition is tested before sleeping.
  wait_until(
      [&](const Record& r) {
        auto it = r.answers.find(id);
        if (it == r.answers.end()) return false;
        answer = it->second;
        return true;
      },
      timeout);
  return answer;
}

std::shared_ptr<libp2p::transport::Connection> BehaviourNode::connection_of(const libp2p::PeerId& peer) {
  return call([&] { return swarm_->connection(peer); });
}

bool BehaviourNode::wait_until(const std::function<bool(const Record&)>& ready, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `ready` runs with mutex_ held, so it must look at its argument alone; calling record() or
  // transcript() from it would lock the same mutex twice.
  return changed_.wait_for(lock, timeout, [&] { return ready(record_); });
}

BehaviourNode::Record BehaviourNode::record() {
  std::lock_guard lock(mutex_);
  return record_;
}

std::optional<libp2p::autonat::NatStatus> BehaviourNode::nat_status(std::chrono::milliseconds timeout) {
  std::optional<libp2p::autonat::NatStatus> status;
  wait_until(
      [&](const Record& r) {
        if (r.nat_changes.empty()) return false;
        // The earliest change is kept even if later ones are already recorded.
        status = r.nat_changes.front();
        return true;
      },
      timeout);
  return status;
}

std::string BehaviourNode::transcript() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : record_.lines) out += "  " + line + "\n";
  return out;
}

RelayProgram::RelayProgram(const zarnu::testing::Namespace& ns, const std::string& address,
                           const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {zarnu_build::kRelayProgram, "--listen", "/ip4/0.0.0.0/tcp/4001"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = zarnu::testing::LineProcess(ns.command(argv));
  std::optional<libp2p::PeerId> peer;
  // The 30 seconds apply to one line, not to the whole start. Reading goes on past the first
  // address until "Relay ready" or until no line comes.
  while (auto line = process_.next_line(30s)) {
    const std::string prefix = "Listening on ";
    if (line->starts_with(prefix) && !peer) {
      if (auto listening = Multiaddr::parse(line->substr(prefix.size()))) peer = listening->peer_id();
    }
    if (*line == "Relay ready") break;
  }
  // The printed address serves for its peer id alone; the host is the caller's `address`, since
  // the program listens on 0.0.0.0. With no id read, address_ stays empty, ready() is false and
  // address() must not be called.
  if (peer) {
    address_ = Multiaddr::parse("/ip4/" + address + "/tcp/4001").value().with(libp2p::Component::p2p(*peer));
  }
}

RelayProgram::~RelayProgram() { stop(); }

void RelayProgram::stop() {
  // A process that was not started has no pid of its own to signal.
  if (!process_.started()) return;
  ::kill(process_.pid(), SIGTERM);
  process_.finish();
}

std::optional<libp2p::autonat::NatStatus> start_keeper(BehaviourNode& keeper, const RelayProgram& relay) {
  // Listening comes first, so that there is an address for the AutoNAT server to probe.
  keeper.listen();
  keeper.add_autonat_server(relay.address());
  auto status = keeper.nat_status(90s);
  if (!status) return status;
  if (status->reachability != libp2p::autonat::Reachability::Public) {
    if (!keeper.listen_via(relay.address())) return std::nullopt;
    // Waits for the relay to accept the reservation, so that circuit addresses to this keeper can
    // be dialled once the function returns.
    if (!keeper.wait_until([](const auto& r) { return r.reservations > 0; })) return std::nullopt;
  }
  return status;
}

Multiaddr circuit_to(const RelayProgram& relay, const libp2p::PeerId& peer) {
  // For a relay at /ip4/IP/tcp/4001/p2p/R and peer P this gives
  // /ip4/IP/tcp/4001/p2p/R/p2p-circuit/p2p/P; the order matters, as the id before the circuit
  // names the relay and the one after it the target.
  return relay.address().with(libp2p::Component::p2p_circuit()).with(libp2p::Component::p2p(peer));
}

}  // namespace zarnu_protocol::p2p::testing
