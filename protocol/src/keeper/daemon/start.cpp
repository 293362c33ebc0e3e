/*
 * Takes a starting keeper through its network steps: choosing a relay, listening on TCP, learning
 * the NAT status and reserving a place at the relay. Each wait fixes one deadline, then reads the
 * node's events until its own answer or that deadline comes. The waits share one event stream and
 * consume what they read, so they must run one after another, and an event logged by one is gone
 * for the next.
 */
#include "protocol/src/keeper/daemon/start.h"

#include <string>
#include <utility>

#include "common/src/console.h"
#include "ipfs/src/config.h"
#include "libp2p/src/transport/errors.h"

namespace zarnu_protocol::keeper::daemon {

namespace asio = boost::asio;
namespace console = zarnu_common::console;
using Clock = std::chrono::steady_clock;

namespace {

void log(const std::string& message) { console::log(console::Tag::Keeper, message); }

void log_other(const p2p::Event& event) { log("Swarm - " + p2p::debug_form(event)); }

// Fractions are cut off: 35 s gives 35, 1500 ms gives 1.
long long seconds(Clock::duration wait) { return std::chrono::duration_cast<std::chrono::seconds>(wait).count(); }

// The listener's refusal as the keeper words it.
Error listen_refused(const libp2p::Multiaddr& address, const libp2p::transport::error_code& error) {
  // The codes come from three layers: transport, swarm and relay. Only these put the address into
  // the error; every other refusal passes an empty text.
  const bool unsupported = error == libp2p::transport::Errc::unsupported_address ||
                           error == libp2p::swarm::Errc::no_circuit_transport ||
                           error == libp2p::relay::Errc::bad_address;
  return Error::listen(unsupported ? "Multiaddr is not supported: " + address.to_string() : std::string());
}

}  // namespace

Result<libp2p::Multiaddr> get_tcp_bootstrap() {
  auto entries = zarnu_ipfs::config::bootstraps();
  if (!entries) return Err(Error(entries.error()));
  for (auto& entry : *entries) {
    // The list is local, so the entry can be moved out; list order decides when several have tcp.
    if (entry.has(libp2p::Protocol::Tcp)) return std::move(entry);
  }
  return Err(Error::bootstrap());
}

asio::awaitable<Result<Unit>> listen_on(Node& node, std::uint16_t port, const StartWaits& waits) {
  const auto address =
      libp2p::Multiaddr().with(libp2p::Component::ip4({0, 0, 0, 0})).with(libp2p::Component::tcp(port));
  // Taken before the listen call, so the time that call needs counts against the wait.
  const auto until = Clock::now() + waits.listen;
  auto bound = node.swarm()->listen(address);
  if (!bound) co_return Err(listen_refused(address, bound.error()));
  for (;;) {
    auto next = co_await node.next_event(until);
    // Running out of time is the normal end here, not an error as in the waits below. An interrupt
    // ends it the same way, so success does not prove that an address was reported.
    if (!next) break;
    const auto* swarm = std::get_if<p2p::event::Swarm>(&*next);
    const auto* added = swarm ? std::get_if<libp2p::swarm::NewListenAddress>(&swarm->inner) : nullptr;
    if (added) {
      log("Listening on " + added->address.to_string());
    } else {
      log_other(*next);
    }
  }
  co_return Unit{};
}

asio::awaitable<Result<libp2p::autonat::NatStatus>> get_nat_status(Node& node, const libp2p::Multiaddr& relay,
                                                                   const StartWaits& waits) {
  // The AutoNAT client takes the peer id and the address separately, so a relay without an id is
  // refused before anything is asked.
  const auto server = relay.peer_id();
  if (!server) co_return Err(Error::bootstrap());
  node.behaviour().autonat.client->add_server(*server, relay.without_peer());
  // One deadline for the whole loop: a steady flow of other events cannot prolong the wait.
  const auto until = Clock::now() + waits.nat_status;
  for (;;) {
    auto next = co_await node.next_event(until);
    if (!next) co_return Err(Error::nat_status(seconds(waits.nat_status)));
    if (const auto* autonat = std::get_if<p2p::event::AutoNat>(&*next)) {
      log("AutoNat - " + libp2p::autonat::debug_form(autonat->inner));
      if (const auto* changed = std::get_if<libp2p::autonat::StatusChanged>(&autonat->inner)) {
        co_return changed->new_status;
      }
      // A probe that ends without a change tells nothing: the server could
      // not or would not answer. The status stays unknown, and the keeper
      // goes through the relay.
      co_return libp2p::autonat::NatStatus{};
    }
    if (const auto* identify = std::get_if<p2p::event::Identify>(&*next)) {
      log("Identify - " + std::visit([](const auto& e) { return libp2p::swarm::debug_form(e); }, identify->inner));
      const auto* info = std::get_if<libp2p::swarm::Identified>(&identify->inner);
      // Identify may come before the AutoNAT result; the observed address is recorded and the wait
      // goes on.
      if (info && info->info.observed_addr) node.swarm()->add_external_address(*info->info.observed_addr);
      continue;
    }
    log_other(*next);
  }
}

asio::awaitable<Result<Unit>> relay_reservation(Node& node, const libp2p::Multiaddr& relay, const StartWaits& waits) {
  // The relay keeps its peer id here, unlike in get_nat_status, since the circuit part follows the
  // full relay address.
  const auto circuit = relay.with(libp2p::Component::p2p_circuit());
  auto listening = node.swarm()->listen(circuit);
  // Success so far only means the listener was taken on; the relay's own answer arrives later as
  // an event.
  if (!listening) co_return Err(listen_refused(circuit, listening.error()));
  const auto until = Clock::now() + waits.reservation;
  for (;;) {
    auto next = co_await node.next_event(until);
    if (!next)
      co_return Err(Error::reservation("no answer within " + std::to_string(seconds(waits.reservation)) + " s"));
    const auto* event = std::get_if<p2p::event::Relay>(&*next);
    if (!event) {
      log_other(*next);
      continue;
    }
    log("Relay - " + libp2p::relay::debug_form(event->inner));
    if (std::holds_alternative<libp2p::relay::ReservationAccepted>(event->inner)) co_return Unit{};
    // Any other relay event has been logged above and leaves the loop waiting.
    if (const auto* failed = std::get_if<libp2p::relay::ReservationFailed>(&event->inner)) {
      co_return Err(Error::reservation(failed->reason));
    }
  }
}

}  // namespace zarnu_protocol::keeper::daemon
