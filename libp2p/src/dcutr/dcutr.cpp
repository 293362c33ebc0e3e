#include "libp2p/src/dcutr/dcutr.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/src/transport/deadline.h"
#include "libp2p/src/transport/errors.h"

namespace libp2p::dcutr {

namespace asio = boost::asio;
using transport::Awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A reset in answer to our SYN: the other side's connect may not have
// left yet, so that nothing waited for ours. Worth another try.
bool refused_at_once(const transport::error_code& ec) { return ec == asio::error::connection_refused; }

}  // namespace

// One attempt's dials towards one peer, and whatever direct connection to
// it comes first.
struct Dcutr::Punch {
  Punch(const asio::any_io_executor& executor, PeerId remote, Clock::time_point deadline)
      : peer(std::move(remote)), done(executor, deadline) {}

  void won(std::shared_ptr<transport::Connection> connection) {
    if (winner || over || !connection) return;
    winner = std::move(connection);
    done.cancel();
  }
  // Ends the attempt now, whether or not its wait has begun.
  void cut_short() { done.expires_at(Clock::time_point::min()); }

  PeerId peer;
  // Expires at the end of the attempt; cancelled by the winner.
  asio::steady_timer done;
  std::shared_ptr<transport::Connection> winner;
  std::string last_error;
  bool over = false;
  // Our answer to the peer's stream has reached its dials (SYNC came).
  bool dialling = false;
};

std::string debug_form(const Event& event) {
  struct Visitor {
    std::string operator()(const RemoteInitiatedUpgrade& e) const {
      return "RemoteInitiatedDirectConnectionUpgrade { remote_peer_id: " + e.peer.to_base58() +
             ", remote_relayed_addr: " + e.relayed_address.to_string() + " }";
    }
    std::string operator()(const InitiatedUpgrade& e) const {
      return "InitiatedDirectConnectionUpgrade { remote_peer_id: " + e.peer.to_base58() +
             ", local_relayed_addr: " + e.relayed_address.to_string() + ", attempt: " + std::to_string(e.attempt) +
             " }";
    }
    std::string operator()(const UpgradeSucceeded& e) const {
      return "DirectConnectionUpgradeSucceeded { remote_peer_id: " + e.peer.to_base58() +
             ", address: " + e.address.to_string() + " }";
    }
    std::string operator()(const UpgradeFailed& e) const {
      return "DirectConnectionUpgradeFailed { remote_peer_id: " + e.peer.to_base58() +
             ", attempt: " + std::to_string(e.attempt) + ", error: " + e.reason + " }";
    }
  };
  return std::visit(Visitor{}, event);
}

std::shared_ptr<Dcutr> Dcutr::create(std::shared_ptr<swarm::Swarm> swarm, DcutrConfig config) {
  auto made = std::make_shared<Dcutr>(swarm, config);
  std::weak_ptr<Dcutr> weak = made;
  swarm->set_handler(std::string(kProtocol),
                     [weak](std::shared_ptr<transport::Connection> connection, std::shared_ptr<yamux::Stream> stream,
                            std::string) { return serve(weak, std::move(connection), std::move(stream)); });
  swarm->observe([weak](const swarm::Event& event) {
    if (auto self = weak.lock()) self->follow(event);
  });
  return made;
}

Dcutr::Dcutr(std::shared_ptr<swarm::Swarm> swarm, DcutrConfig config)
    : swarm_(std::move(swarm)), config_(config), events_(swarm_->get_executor()) {}

Dcutr::~Dcutr() {
  for (const auto& punch : punches_) punch->done.cancel();
}

void Dcutr::follow(const swarm::Event& event) {
  if (const auto* up = std::get_if<swarm::ConnectionEstablished>(&event)) {
    if (!up->relayed) {
      for (const auto& punch : punches_) {
        if (punch->peer == up->peer) punch->won(swarm_->connection(up->connection));
      }
    } else if (up->direction == transport::Direction::Inbound && !closed_) {
      awaiting_identify_.insert(up->connection);
    }
  } else if (const auto* identified = std::get_if<swarm::Identified>(&event)) {
    // Identify has run: the other side knows what we serve, and we are
    // seen at our external addresses.
    if (awaiting_identify_.erase(identified->connection) == 0 || closed_) return;
    asio::co_spawn(swarm_->get_executor(), initiate_upgrade(shared_from_this(), identified->connection),
                   asio::detached);
  } else if (const auto* closed = std::get_if<swarm::ConnectionClosed>(&event)) {
    awaiting_identify_.erase(closed->connection);
  }
}

std::shared_ptr<transport::Connection> Dcutr::direct_connection(const PeerId& peer) const {
  auto connection = swarm_->connection(peer);
  return connection && !connection->is_relayed() ? connection : nullptr;
}

std::vector<Multiaddr> Dcutr::own_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& a : swarm_->external_addresses()) {
    if (!a.has(Protocol::P2pCircuit)) out.push_back(a);
  }
  return out;
}

std::shared_ptr<Dcutr::Punch> Dcutr::start_punch(const PeerId& peer) {
  auto punch = std::make_shared<Punch>(swarm_->get_executor(), peer, Clock::now() + config_.attempt_timeout);
  punches_.push_back(punch);
  punch->won(direct_connection(peer));
  return punch;
}

void Dcutr::end_punch(const std::shared_ptr<Punch>& punch) {
  punch->over = true;
  punch->done.cancel();
  std::erase(punches_, punch);
}

Awaitable<void> Dcutr::initiate_upgrade(std::shared_ptr<Dcutr> /*alive*/, std::uint64_t relayed_id) {
  auto relayed = swarm_->connection(relayed_id);
  if (!relayed || direct_connection(relayed->remote_peer())) co_return;
  const PeerId peer = relayed->remote_peer();
  const Multiaddr relayed_address = relayed->remote_address();
  auto keep = swarm_->keep_alive(*relayed);
  for (std::size_t attempt = 1; attempt <= config_.attempts && !closed_; ++attempt) {
    if (auto direct = direct_connection(peer)) {
      emit(UpgradeSucceeded{peer, direct->remote_address()});
      co_return;
    }
    if (relayed->is_closed()) {
      emit(UpgradeFailed{peer, attempt, "the relayed connection closed"});
      co_return;
    }
    emit(InitiatedUpgrade{peer, relayed_address, attempt});
    auto punch = start_punch(peer);
    Outcome<std::shared_ptr<transport::Connection>> result = Err(std::string());
    bool unsupported = false;
    const std::string protocols[] = {std::string(kProtocol)};
    auto opened = co_await relayed->open_stream(protocols);
    if (!opened) {
      unsupported = opened.error() == transport::Errc::protocol_not_supported;
      result = Err("stream: " + opened.error().message());
    } else {
      auto stream = opened->stream;
      transport::Deadline deadline(*stream, config_.attempt_timeout);
      const auto own = own_addresses();
      auto agreed = co_await initiate(*stream, own);
      if (!agreed) {
        stream->abort();
        result = Err(deadline.expired() ? std::string("timeout") : std::move(agreed).error());
      } else {
        // Half the round trip: our connect leaves as the other side's does.
        asio::steady_timer half(swarm_->get_executor(), agreed->rtt / 2);
        co_await half.async_wait(kNoThrow);
        auto addresses = dial_addresses(agreed->connect, peer);
        // Made apart from the co_await: g++ 12 mishandles temporaries in it.
        auto punching = punch_through(punch, std::move(addresses), transport::Role::Responder);
        result = co_await std::move(punching);
        co_await stream->close_write();
      }
    }
    end_punch(punch);
    if (result) {
      emit(UpgradeSucceeded{peer, (*result)->remote_address()});
      co_return;
    }
    emit(UpgradeFailed{peer, attempt, std::move(result).error()});
    if (unsupported) co_return;
  }
}

Awaitable<void> Dcutr::serve(std::weak_ptr<Dcutr> weak, std::shared_ptr<transport::Connection> connection,
                             std::shared_ptr<yamux::Stream> stream) {
  auto self = weak.lock();
  // Only the side that dialled a relayed connection answers.
  if (!self || self->closed_ || !connection->is_relayed() ||
      connection->direction() != transport::Direction::Outbound) {
    stream->abort();
    co_return;
  }
  const PeerId peer = connection->remote_peer();
  // Each answer has us dial addresses the peer chose, again and again for
  // the whole attempt: one at a time per peer is all a punch needs. A peer
  // begins an attempt only once its last one is over on its side, so a
  // stream after SYNC ends our dials for the last one; before, it is one
  // too many.
  if (auto running = self->answering_.find(peer); running != self->answering_.end()) {
    if (!running->second->dialling) {
      stream->abort();
      co_return;
    }
    running->second->cut_short();
  }
  auto keep = self->swarm_->keep_alive(*connection);
  auto punch = self->start_punch(peer);
  self->answering_[peer] = punch;
  Outcome<std::shared_ptr<transport::Connection>> result = Err(std::string());
  {
    transport::Deadline deadline(*stream, self->config_.attempt_timeout);
    auto connect = co_await read_connect(*stream);
    if (!connect) {
      stream->abort();
      result = Err(deadline.expired() ? std::string("timeout") : std::move(connect).error());
    } else {
      self->emit(RemoteInitiatedUpgrade{peer, connection->remote_address()});
      const auto own = self->own_addresses();
      auto answered = co_await answer_connect(*stream, own);
      if (!answered) {
        stream->abort();
        result = Err(deadline.expired() ? std::string("timeout") : std::move(answered).error());
      } else {
        auto addresses = dial_addresses(*connect, peer);
        punch->dialling = true;
        auto punching = self->punch_through(punch, std::move(addresses), transport::Role::Initiator);
        result = co_await std::move(punching);
        co_await stream->close_write();
      }
    }
  }
  self->end_punch(punch);
  if (auto entry = self->answering_.find(peer); entry != self->answering_.end() && entry->second == punch) {
    self->answering_.erase(entry);
  }
  if (result) {
    self->emit(UpgradeSucceeded{peer, (*result)->remote_address()});
  } else {
    self->emit(UpgradeFailed{peer, 0, std::move(result).error()});
  }
}

Awaitable<Outcome<std::shared_ptr<transport::Connection>>> Dcutr::punch_through(std::shared_ptr<Punch> punch,
                                                                                std::vector<Multiaddr> addresses,
                                                                                transport::Role role) {
  auto self = shared_from_this();
  for (const auto& address : addresses) {
    asio::co_spawn(swarm_->get_executor(), dial_one(self, punch, address.with(Component::p2p(punch->peer)), role),
                   asio::detached);
  }
  // Whatever comes first: a winner, or the end of the attempt. The other
  // side's dial may still reach a listener of ours when ours all failed.
  if (!punch->winner) co_await punch->done.async_wait(kNoThrow);
  punch->over = true;
  if (punch->winner) co_return punch->winner;
  if (addresses.empty()) co_return Err(std::string("no address to dial"));
  co_return Err(punch->last_error.empty() ? std::string("timeout") : "dial: " + punch->last_error);
}

Awaitable<void> Dcutr::dial_one(std::shared_ptr<Dcutr> self, std::shared_ptr<Punch> punch, Multiaddr address,
                                transport::Role role) {
  for (;;) {
    auto made = co_await self->swarm_->dial(address, role);
    if (made) {
      // The first direct connection wins; a later one of the same punch
      // is one too many.
      if (punch->winner && punch->winner != *made) {
        (*made)->close();
      } else {
        punch->won(*made);
      }
      co_return;
    }
    punch->last_error = made.error().message();
    if (!refused_at_once(made.error()) || punch->over || punch->winner) co_return;
    asio::steady_timer pause(self->swarm_->get_executor(), self->config_.redial_pause);
    co_await pause.async_wait(kNoThrow);
    if (punch->over || punch->winner) co_return;
  }
}

}  // namespace libp2p::dcutr
