/*
 * Serves the relay's end of the hop protocol: peers reserve a slot here, and others are then
 * joined to them by copying bytes between two streams. Each incoming stream goes to `serve`, which
 * reads one request and hands it to `reserve` or `connect`. `reserve` stores a record that
 * `connect` later finds through `live`, and a `watch` coroutine removes that record when it ends.
 * The reservation map and circuit counts are shared by all these coroutines without a lock, so a
 * check and the update that depends on it must have no `co_await` between them.
 */
#include "libp2p/src/relay/hop_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "libp2p/src/netwatch/netwatch.h"
#include "libp2p/src/record/envelope.h"
#include "libp2p/src/transport/deadline.h"
#include "libp2p/src/transport/errors.h"

namespace libp2p::relay {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using transport::Awaitable;
using transport::Errc;
using transport::error_code;
using transport::IoResult;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as a value to unpack, so a cancelled timer wait ends normally instead of
// throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string text(BytesView b) { return std::string(b.begin(), b.end()); }

// Sends a final status and half-closes the stream; when the write fails there is nothing left to
// close in order.
Awaitable<void> answer(transport::ByteStream& stream, Status status) {
  const auto message = hop_status(status);
  auto ec = co_await transport::write_message(stream, message);
  if (!ec) co_await stream.close_write();
}

// One direction of a splice: `from` into `to` through `buffer`.
Awaitable<SpliceEnd> pump(transport::ByteStream& from, transport::ByteStream& to, std::uint64_t limit,
                          std::span<std::uint8_t> buffer) {
  // Counts this direction alone, so a circuit may carry up to `limit` bytes each way.
  std::uint64_t moved = 0;
  for (;;) {
    auto n = co_await from.read_some(buffer);
    if (!n) {
      if (n.error() != asio::error::eof) co_return SpliceEnd::Failed;
      // End of input is passed on as a half-close, leaving the opposite direction free to go on.
      co_await to.close_write();
      co_return SpliceEnd::Closed;
    }
    std::size_t take = *n;
    // The part that still fits is delivered before the circuit ends: with a limit of 100, 90 moved
    // and 20 read, 10 bytes are written and the result is DataLimit. Reaching exactly 100 does not
    // end it; the next byte read does. A limit of 0 means none.
    const bool over = limit != 0 && moved + take > limit;
    if (over) take = static_cast<std::size_t>(limit - moved);
    if (take > 0) {
      auto ec = co_await to.write(BytesView(buffer.data(), take));
      if (ec) co_return SpliceEnd::Failed;
      moved += take;
    }
    if (over) co_return SpliceEnd::DataLimit;
  }
}

}  // namespace

Awaitable<IoResult<HopRequest>> read_hop_request(transport::ByteStream& stream) {
  auto message = co_await read_hop(stream);
  if (!message) {
    const auto& ec = message.error();
    // Only a message that arrived but was bad gets a status; after other errors the caller just
    // sees the error.
    if (ec == Errc::protocol_violation || ec == Errc::message_too_large) {
      co_await answer(stream, pb::relay::MALFORMED_MESSAGE);
    }
    co_return Err(ec);
  }
  // A message without a type is taken as RESERVE. STATUS belongs in replies, so it is turned away
  // as a request.
  const auto type = message->has_type() ? message->type() : HopMessage::RESERVE;
  if (type == HopMessage::STATUS) {
    co_await answer(stream, pb::relay::UNEXPECTED_MESSAGE);
    co_return Err(make_error_code(Errc::protocol_violation));
  }
  HopRequest request{type, std::nullopt};
  if (type == HopMessage::CONNECT) {
    // A CONNECT leaves here only with a readable peer id, which lets `serve` dereference `peer`
    // unchecked.
    request.peer = message->has_peer() ? peer_of(message->peer()) : std::nullopt;
    if (!request.peer) {
      co_await answer(stream, pb::relay::MALFORMED_MESSAGE);
      co_return Err(make_error_code(Errc::protocol_violation));
    }
  }
  co_return request;
}

Awaitable<SpliceEnd> splice(transport::ByteStream& a, transport::ByteStream& b, Limit limit, std::size_t buffer_size) {
  // Both buffers in one allocation, made once for the life of the circuit.
  std::vector<std::uint8_t> buffers(2 * buffer_size);
  std::span<std::uint8_t> forward(buffers.data(), buffer_size), backward(buffers.data() + buffer_size, buffer_size);
  // Without a duration limit the timer is set to the far end of the clock, so just the cancel
  // below ends the wait.
  asio::steady_timer timer(a.get_executor(), Clock::time_point::max());
  if (limit.duration != 0) timer.expires_after(std::chrono::seconds(limit.duration));
  bool timed_out = false;
  asio::co_spawn(
      a.get_executor(),
      [&timer, &timed_out, &a, &b]() -> Awaitable<void> {
        auto [ec] = co_await timer.async_wait(kNoThrow);
        // An error here means the wait was cancelled because the circuit ended by itself.
        if (ec) co_return;
        timed_out = true;
        a.abort();
        b.abort();
      },
      asio::detached);
  auto run = [&](transport::ByteStream& from, transport::ByteStream& to,
                 std::span<std::uint8_t> buffer) -> Awaitable<SpliceEnd> {
    auto end = co_await pump(from, to, limit.data, buffer);
    // Anything but a clean close aborts both streams, which wakes the other pump from its pending
    // read or write; otherwise the `&&` below would keep waiting for it.
    if (end != SpliceEnd::Closed) {
      a.abort();
      b.abort();
    }
    co_return end;
  };
  auto [there, back] = co_await (run(a, b, forward) && run(b, a, backward));
  // The watcher may still hold the timer: it must be done before we return.
  timer.cancel();
  // The watcher refers to locals of this coroutine, so one turn of the executor lets the cancelled
  // wait finish before they are destroyed.
  co_await asio::post(a.get_executor(), asio::use_awaitable);
  // The order of these tests matters: a timeout or a reached data limit aborts both streams, so a
  // pump may report Failed as a mere consequence. The cause is tested first.
  if (timed_out) co_return SpliceEnd::DurationLimit;
  if (there == SpliceEnd::DataLimit || back == SpliceEnd::DataLimit) co_return SpliceEnd::DataLimit;
  if (there == SpliceEnd::Failed || back == SpliceEnd::Failed) co_return SpliceEnd::Failed;
  co_return SpliceEnd::Closed;
}

struct HopServer::Reservation {
  // Weak, so the record does not own the connection; `live` treats one that is gone as no
  // reservation.
  std::weak_ptr<transport::Connection> connection;
  Bytes ip;
  Clock::time_point expires;
  // Tells a record from the one that replaced it for the same peer, for `watch`.
  std::uint64_t generation = 0;
  swarm::KeepAlive keep;
  // Shared so that `watch` can go on waiting on it after the record has left the map.
  std::shared_ptr<asio::steady_timer> timer;
};

// A circuit's place in the counts, given back when the circuit ends.
class HopServer::CircuitSlot {
 public:
  // Must be built before the first suspension after the limits are checked, or two requests could
  // both pass on the last free place.
  CircuitSlot(HopServer& server, PeerId a, PeerId b) : server_(server), a_(std::move(a)), b_(std::move(b)) {
    ++server_.circuits_;
    ++server_.circuits_per_peer_[a_];
    ++server_.circuits_per_peer_[b_];
  }
  ~CircuitSlot() {
    --server_.circuits_;
    for (const auto* peer : {&a_, &b_}) {
      // Entries at zero are erased so the map holds just peers with circuits. If both ends are the
      // same peer its count goes from 2 to 1 to 0, and the erase happens on the second pass.
      if (--server_.circuits_per_peer_[*peer] == 0) server_.circuits_per_peer_.erase(*peer);
    }
  }
  CircuitSlot(const CircuitSlot&) = delete;
  CircuitSlot& operator=(const CircuitSlot&) = delete;

 private:
  HopServer& server_;
  PeerId a_, b_;
};

std::shared_ptr<HopServer> HopServer::create(std::shared_ptr<swarm::Swarm> swarm, HopConfig config) {
  auto server = std::make_shared<HopServer>(swarm, std::move(config));
  std::weak_ptr<HopServer> weak = server;
  // The handler holds the server weakly: the server owns the swarm, and a strong pointer back
  // would keep both alive for good.
  swarm->set_handler(std::string(kHopProtocol),
                     [weak](std::shared_ptr<transport::Connection> connection, std::shared_ptr<yamux::Stream> stream,
                            std::string) { return serve(weak, std::move(connection), std::move(stream)); });
  return server;
}

HopServer::HopServer(std::shared_ptr<swarm::Swarm> swarm, HopConfig config)
    : swarm_(std::move(swarm)), config_(std::move(config)) {}

// The pointer is good only until the map changes, so don't keep it across a `co_await`.
const HopServer::Reservation* HopServer::live(const PeerId& peer) const {
  auto it = reservations_.find(peer);
  if (it == reservations_.end()) return nullptr;
  auto connection = it->second->connection.lock();
  if (!connection || connection->is_closed() || Clock::now() >= it->second->expires) return nullptr;
  return it->second.get();
}

void HopServer::forget_stale() {
  std::erase_if(reservations_, [this](const auto& entry) { return live(entry.first) == nullptr; });
}

std::size_t HopServer::reservation_count() const {
  std::size_t n = 0;
  // Counts live entries instead of taking the map's size, since a stale record can remain until
  // `watch` or `forget_stale` removes it.
  for (const auto& [peer, r] : reservations_) n += live(peer) != nullptr ? 1 : 0;
  return n;
}

bool HopServer::has_reservation(const PeerId& peer) const { return live(peer) != nullptr; }

Awaitable<void> HopServer::serve(std::weak_ptr<HopServer> weak, std::shared_ptr<transport::Connection> connection,
                                 std::shared_ptr<yamux::Stream> stream) {
  // Held strongly from here to the end of the request, including a whole circuit, because
  // `CircuitSlot` keeps a plain reference to the server.
  auto self = weak.lock();
  if (!self) co_return;
  IoResult<HopRequest> request = Err(make_error_code(Errc::timeout));
  {
    // The deadline's scope covers reading the request only; a circuit may last far longer.
    transport::Deadline deadline(*stream, self->config_.first_message_timeout);
    request = co_await read_hop_request(*stream);
  }
  if (!request) {
    stream->abort();
    co_return;
  }
  // Checked after reading, so the peer gets an answer to its request. It rules out both reserving
  // and connecting over a connection that is itself relayed.
  if (connection->is_relayed()) {
    co_await answer(*stream, pb::relay::PERMISSION_DENIED);
    co_return;
  }
  if (request->type == HopMessage::RESERVE) {
    co_await self->reserve(std::move(connection), *stream);
  } else {
    co_await self->connect(std::move(connection), std::move(stream), *request->peer);
  }
}

std::vector<Multiaddr> HopServer::reservation_addresses(const transport::Connection& connection) const {
  std::vector<Multiaddr> out;
  auto add = [&](Multiaddr a) {
    a.push(Component::p2p(swarm_->local_peer()));
    if (std::ranges::find(out, a) == out.end()) out.push_back(std::move(a));
  };
  // Configured addresses replace the listen addresses entirely. Any peer id they carry is stripped
  // first, as `add` appends ours.
  if (!config_.announce.empty()) {
    for (const auto& a : config_.announce) add(a.without_peer());
    return out;
  }
  const auto& local = connection.local_address().components();
  for (const auto& a : swarm_->listen_addresses()) {
    if (a.has(Protocol::P2pCircuit) || a.components().empty()) continue;
    auto parts = a.components();
    if (netwatch::is_unspecified(a)) {
      // The address the peer reached, with this listener's port.
      if (local.empty() || local[0].protocol() != parts[0].protocol()) continue;
      parts[0] = local[0];
    }
    add(Multiaddr(std::move(parts)));
  }
  return out;
}

Awaitable<void> HopServer::reserve(std::shared_ptr<transport::Connection> connection, yamux::Stream& stream) {
  const auto& peer = connection->remote_peer();
  // Dead records go first, so they neither use up the limits nor make a new request look like a
  // renewal.
  forget_stale();
  const bool renewal = reservations_.contains(peer);
  // A renewal replaces the peer's own record and adds none, so it passes even when the relay is
  // full.
  if (!renewal) {
    if (reservations_.size() >= config_.max_reservations) {
      co_await answer(stream, pb::relay::RESERVATION_REFUSED);
      co_return;
    }
    const auto ip = connection->remote_ip();
    std::size_t same_ip = 0;
    // A connection with no known IP matches no record and so counts as zero.
    for (const auto& [other, r] : reservations_) same_ip += (!ip.empty() && r->ip == ip) ? 1 : 0;
    if (same_ip >= config_.max_reservations_per_ip) {
      co_await answer(stream, pb::relay::RESERVATION_REFUSED);
      co_return;
    }
  }

  const auto expire = unix_now() + static_cast<std::uint64_t>(config_.reservation_ttl.count());
  auto reservation = std::make_shared<Reservation>();
  reservation->connection = connection;
  reservation->ip = connection->remote_ip();
  // Expiry is enforced on the steady clock, while the peer is told wall-clock seconds; setting the
  // system clock does not move the local expiry.
  reservation->expires = Clock::now() + config_.reservation_ttl;
  reservation->generation = next_generation_++;
  reservation->keep = swarm_->keep_alive(*connection);
  reservation->timer = std::make_shared<asio::steady_timer>(swarm_->get_executor(), reservation->expires);
  // Wakes the old record's watcher. This must come before the assignment below, which drops the
  // map's hold on that record.
  if (auto it = reservations_.find(peer); it != reservations_.end()) it->second->timer->cancel();
  reservations_[peer] = reservation;
  asio::co_spawn(swarm_->get_executor(), watch(shared_from_this(), peer, reservation->generation), asio::detached);

  HopMessage message = hop_status(pb::relay::OK);
  auto* r = message.mutable_reservation();
  r->set_expire(expire);
  for (const auto& a : reservation_addresses(*connection)) r->add_addrs(text(a.to_bytes()));
  // The voucher is signed over the same expiry as the reservation, binding it to this relay and
  // this peer.
  r->set_voucher(text(record::seal_voucher(swarm_->identity(), {swarm_->local_peer(), peer, expire})));
  if (!config_.circuit_limit.unlimited()) set_limit(*message.mutable_limit(), config_.circuit_limit);
  // The record is already in place, and it stays if this write fails, until it expires or the
  // connection ends.
  auto ec = co_await transport::write_message(stream, message);
  if (!ec) co_await stream.close_write();
}

Awaitable<void> HopServer::watch(std::shared_ptr<HopServer> /*alive*/, PeerId peer, std::uint64_t generation) {
  auto it = reservations_.find(peer);
  if (it == reservations_.end()) co_return;
  auto timer = it->second->timer;
  auto connection = it->second->connection.lock();
  if (!connection) co_return;
  auto session = connection->session();
  // Only the session is kept for the wait, so the watcher does not itself hold the connection
  // open.
  connection.reset();
  // Until it expires, a renewal replaces it, or its connection ends.
  co_await (timer->async_wait(kNoThrow) || session->wait_closed());
  // Looked up afresh, as the map may have changed during the wait. If a renewal replaced
  // generation 4 with 5, the watcher of 4 wakes, sees 5 and leaves the new record alone.
  it = reservations_.find(peer);
  if (it != reservations_.end() && it->second->generation == generation) reservations_.erase(it);
}

Awaitable<void> HopServer::connect(std::shared_ptr<transport::Connection> connection,
                                   std::shared_ptr<yamux::Stream> stream, const PeerId& target) {
  const auto& source = connection->remote_peer();
  const auto* reservation = live(target);
  if (reservation == nullptr) {
    co_await answer(*stream, pb::relay::NO_RESERVATION);
    co_return;
  }
  auto count = [this](const PeerId& p) {
    // Uses `find`, because `[]` would insert a zero entry for each peer asked about.
    auto it = circuits_per_peer_.find(p);
    return it == circuits_per_peer_.end() ? std::size_t{0} : it->second;
  };
  if (circuits_ >= config_.max_circuits || count(source) >= config_.max_circuits_per_peer ||
      count(target) >= config_.max_circuits_per_peer) {
    co_await answer(*stream, pb::relay::RESOURCE_LIMIT_EXCEEDED);
    co_return;
  }
  // Cannot be null: `live` has just locked it, and nothing on this path suspends in between.
  auto destination = reservation->connection.lock();
  CircuitSlot slot(*this, source, target);
  // Both connections stay open while the circuit rides them.
  auto keep_source = swarm_->keep_alive(*connection);
  auto keep_target = swarm_->keep_alive(*destination);

  auto opened = co_await destination->open_stream(std::string(kStopProtocol));
  if (!opened) {
    co_await answer(*stream, pb::relay::CONNECTION_FAILED);
    co_return;
  }
  auto stop = std::move(opened->stream);
  StopMessage request;
  request.set_type(StopMessage::CONNECT);
  request.mutable_peer()->set_id(text(source.to_bytes()));
  if (!config_.circuit_limit.unlimited()) set_limit(*request.mutable_limit(), config_.circuit_limit);
  bool accepted = false;
  {
    transport::Deadline deadline(*stop, config_.stop_timeout);
    auto ec = co_await transport::write_message(*stop, request);
    if (!ec) {
      auto reply = co_await read_stop(*stop);
      // A failed write, no reply in time, another message type or another status all leave this
      // false.
      accepted = reply && reply->type() == StopMessage::STATUS && reply->status() == pb::relay::OK;
    }
  }
  if (!accepted) {
    stop->abort();
    co_await answer(*stream, pb::relay::CONNECTION_FAILED);
    co_return;
  }
  // The dialer hears OK only once the target has accepted, since from then on the stream carries
  // the circuit's bytes.
  HopMessage ok = hop_status(pb::relay::OK);
  if (!config_.circuit_limit.unlimited()) set_limit(*ok.mutable_limit(), config_.circuit_limit);
  auto ec = co_await transport::write_message(*stream, ok);
  if (ec) {
    // Without this the target, which has already accepted, would be left with a circuit that has
    // no other end.
    stop->abort();
    co_return;
  }
  // Awaited here so that the slot and both keep-alives last until the circuit ends.
  co_await splice(*stream, *stop, config_.circuit_limit, config_.splice_buffer);
}

}  // namespace libp2p::relay
