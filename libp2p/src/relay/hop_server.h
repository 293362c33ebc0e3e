// The relay's side of circuit relay v2: the hop protocol
// ("/libp2p/circuit/relay/0.2.0/hop") on a swarm. A peer reserves a slot
// (RESERVE) and keeps its connection to us open; others then reach it with
// CONNECT, for which we open a stop stream to it and splice the two
// streams together.
//
// Bounds, all in `HopConfig`:
// - reservations: `max_reservations` in all, one per peer (a renewal
//   replaces it, on whichever connection it came), `max_reservations_per_ip`
//   per IP address, each for `reservation_ttl`; a reservation ends with the
//   connection it was made on. While it lives we hold that connection open.
// - circuits: `max_circuits` in all, `max_circuits_per_peer` per peer (as
//   either end); each may carry `circuit_limit.data` bytes in each direction
//   for `circuit_limit.duration` seconds (0 = no bound), after which both
//   streams are reset. The bytes go through two fixed buffers of
//   `splice_buffer` bytes.
// - the first message of a hop stream must come within
//   `first_message_timeout` and be at most `kMaxMessageSize` bytes; the
//   reserved peer must answer the stop stream within `stop_timeout`, or the
//   dialer gets CONNECTION_FAILED.
// - RESERVE or CONNECT over a relayed connection is refused
//   (PERMISSION_DENIED): we relay only for peers that reach us directly.
//
// Threading: lives on its swarm's executor; create and use it from there.
// Nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/src/relay/messages.h"
#include "libp2p/src/swarm/swarm.h"

namespace libp2p::relay {

struct HopConfig {
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_ip = 8;
  std::chrono::seconds reservation_ttl = std::chrono::hours(1);
  std::size_t max_circuits = 512;
  std::size_t max_circuits_per_peer = 16;
  Limit circuit_limit{120, 128 * 1024};
  std::chrono::steady_clock::duration first_message_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration stop_timeout = std::chrono::seconds(10);
  std::size_t splice_buffer = 64 * 1024;
  // The addresses reservations name (each gets /p2p/ and our id); empty:
  // our listen addresses as the reserving peer reached them.
  std::vector<Multiaddr> announce;
};

// The first message of a hop stream, as the server reads it.
struct HopRequest {
  HopMessage::Type type;
  // CONNECT's target.
  std::optional<PeerId> peer;
};

// Reads the first message of a hop stream. A message that is no request
// (does not decode, is too long, is a STATUS, or a CONNECT without a valid
// peer) is answered with MALFORMED_MESSAGE or UNEXPECTED_MESSAGE here and
// comes back as protocol_violation; a stream that fails or ends comes back
// as its error.
transport::Awaitable<transport::IoResult<HopRequest>> read_hop_request(transport::ByteStream& stream);

// What ended a splice.
enum class SpliceEnd { Closed, DataLimit, DurationLimit, Failed };

// Copies `a` to `b` and `b` to `a` until both ends have closed, through two
// fixed buffers; resets both at `limit` or on a failure.
transport::Awaitable<SpliceEnd> splice(transport::ByteStream& a, transport::ByteStream& b, Limit limit,
                                       std::size_t buffer_size);

class HopServer final : public std::enable_shared_from_this<HopServer> {
 public:
  // Serves the hop protocol on `swarm` from now on.
  static std::shared_ptr<HopServer> create(std::shared_ptr<swarm::Swarm> swarm, HopConfig config = {});
  HopServer(std::shared_ptr<swarm::Swarm> swarm, HopConfig config);

  const HopConfig& config() const { return config_; }
  // Live reservations (their connections still open, not yet expired).
  std::size_t reservation_count() const;
  bool has_reservation(const PeerId& peer) const;
  std::size_t circuit_count() const { return circuits_; }

 private:
  struct Reservation;
  class CircuitSlot;

  static transport::Awaitable<void> serve(std::weak_ptr<HopServer> weak,
                                          std::shared_ptr<transport::Connection> connection,
                                          std::shared_ptr<yamux::Stream> stream);
  transport::Awaitable<void> reserve(std::shared_ptr<transport::Connection> connection, yamux::Stream& stream);
  transport::Awaitable<void> connect(std::shared_ptr<transport::Connection> connection,
                                     std::shared_ptr<yamux::Stream> stream, const PeerId& target);
  transport::Awaitable<void> watch(std::shared_ptr<HopServer> self, PeerId peer, std::uint64_t generation);
  std::vector<Multiaddr> reservation_addresses(const transport::Connection& connection) const;
  const Reservation* live(const PeerId& peer) const;
  void forget_stale();

  std::shared_ptr<swarm::Swarm> swarm_;
  HopConfig config_;
  std::unordered_map<PeerId, std::shared_ptr<Reservation>> reservations_;
  std::unordered_map<PeerId, std::size_t> circuits_per_peer_;
  std::size_t circuits_ = 0;
  std::uint64_t next_generation_ = 1;
};

}  // namespace libp2p::relay
