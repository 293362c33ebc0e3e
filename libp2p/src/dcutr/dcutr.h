// Hole punching (DCUtR, "/libp2p/dcutr"): turns a relayed connection into a
// direct one, both roles on every node.
//
// - The inbound side of a relayed connection (a node behind a NAT that was
//   reached through its relay) begins once identify has run on that
//   connection: it opens the stream, sends CONNECT with its confirmed
//   external addresses (the swarm's, without circuits), measures the RTT
//   until the other side's CONNECT, sends SYNC, waits RTT/2 and dials the
//   other side's addresses. Up to `attempts` attempts of `attempt_timeout`
//   each, every one with a fresh exchange.
// - The outbound side answers on a stream that arrives on a relayed
//   connection it dialled: CONNECT with its own addresses, and at SYNC it
//   dials at once. Streams off direct connections, or on a relayed
//   connection the other side dialled, are reset, and so is a message over
//   4 KiB. One stream of a peer is answered at a time: a further one is
//   reset until SYNC has come on the one before, and after it ends the
//   dials of the one before (the peer has moved on to a new attempt).
// - Both dial every address the other side named (TCP only, never a
//   circuit, at most 8) at the same moment, so that the two connects cross
//   (a TCP simultaneous open) and each side's NAT lets the other's in. The
//   outbound side is the initiator of the punched connection (Noise
//   initiator, yamux client) and the inbound side the responder, although
//   both dialled. A dial the other side refuses at once is tried again
//   shortly within the attempt: the other side's connect may not have left
//   yet.
// - The first direct connection to the peer wins, whichever dial (or the
//   other side's, arriving at a listener) made it; the relayed connection
//   is no longer held and closes once idle.
//
// Events: `RemoteInitiatedUpgrade` (the other side began: its CONNECT
// came), `InitiatedUpgrade` (we began an attempt), `UpgradeSucceeded`,
// `UpgradeFailed` with the reason (one for every failed attempt, on each
// side).
//
// Threading: lives on its swarm's executor; create and use it from there.
// Nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "libp2p/src/dcutr/messages.h"
#include "libp2p/src/swarm/event_queue.h"
#include "libp2p/src/swarm/swarm.h"

namespace libp2p::dcutr {

struct DcutrConfig {
  std::size_t attempts = 3;
  std::chrono::steady_clock::duration attempt_timeout = std::chrono::seconds(10);
  // Before a dial that was refused at once is tried again.
  std::chrono::steady_clock::duration redial_pause = std::chrono::milliseconds(200);
};

struct RemoteInitiatedUpgrade {
  PeerId peer;
  Multiaddr relayed_address;
};
struct InitiatedUpgrade {
  PeerId peer;
  Multiaddr relayed_address;
  std::size_t attempt;
};
struct UpgradeSucceeded {
  PeerId peer;
  // The direct connection's remote address.
  Multiaddr address;
};
struct UpgradeFailed {
  PeerId peer;
  std::size_t attempt;  // 0 on the outbound side, which does not count them
  std::string reason;
};
using Event = std::variant<RemoteInitiatedUpgrade, InitiatedUpgrade, UpgradeSucceeded, UpgradeFailed>;

// "DirectConnectionUpgradeFailed { remote_peer_id: ..., attempt: 2, error: ... }"
// and so on.
std::string debug_form(const Event& event);

class Dcutr final : public std::enable_shared_from_this<Dcutr> {
 public:
  // Serves "/libp2p/dcutr" on `swarm` and follows its connections from now on.
  static std::shared_ptr<Dcutr> create(std::shared_ptr<swarm::Swarm> swarm, DcutrConfig config = {});
  Dcutr(std::shared_ptr<swarm::Swarm> swarm, DcutrConfig config);
  ~Dcutr();
  Dcutr(const Dcutr&) = delete;
  Dcutr& operator=(const Dcutr&) = delete;

  transport::Awaitable<Event> next_event() { return events_.next(); }
  std::optional<Event> poll_event() { return events_.poll(); }
  // Returns once an event may wait (event_queue.h), for a reader of several.
  transport::Awaitable<void> wait_event() { return events_.wait(); }
  // Rings `bell` on every event from now on, for a reader of several (event_queue.h).
  void set_event_bell(std::shared_ptr<libp2p::swarm::Bell> bell) { events_.set_bell(std::move(bell)); }

  // No exchange begins from now on; those under way end by their bounds.
  void close() { closed_ = true; }

 private:
  struct Punch;

  void follow(const swarm::Event& event);
  static transport::Awaitable<void> serve(std::weak_ptr<Dcutr> weak, std::shared_ptr<transport::Connection> connection,
                                          std::shared_ptr<yamux::Stream> stream);
  transport::Awaitable<void> initiate_upgrade(std::shared_ptr<Dcutr> self, std::uint64_t relayed);
  // Dials `addresses` of `peer` at once in `role` until a direct connection
  // to the peer exists or the punch's time is up.
  transport::Awaitable<Outcome<std::shared_ptr<transport::Connection>>> punch_through(std::shared_ptr<Punch> punch,
                                                                                      std::vector<Multiaddr> addresses,
                                                                                      transport::Role role);
  static transport::Awaitable<void> dial_one(std::shared_ptr<Dcutr> self, std::shared_ptr<Punch> punch,
                                             Multiaddr address, transport::Role role);
  std::shared_ptr<Punch> start_punch(const PeerId& peer);
  void end_punch(const std::shared_ptr<Punch>& punch);
  std::shared_ptr<transport::Connection> direct_connection(const PeerId& peer) const;
  // Our confirmed external addresses, without circuits.
  std::vector<Multiaddr> own_addresses() const;
  void emit(Event event) { events_.push(std::move(event)); }

  std::shared_ptr<swarm::Swarm> swarm_;
  DcutrConfig config_;
  // Inbound relayed connections whose first identify has not come yet.
  std::unordered_set<std::uint64_t> awaiting_identify_;
  std::vector<std::shared_ptr<Punch>> punches_;
  // The punch of the stream we are answering now, by peer.
  std::unordered_map<PeerId, std::shared_ptr<Punch>> answering_;
  swarm::EventQueue<Event> events_;
  bool closed_ = false;
};

}  // namespace libp2p::dcutr
