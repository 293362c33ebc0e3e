/*
 * Keeps a reachability status by asking one peer at a time to dial this node back. The run loop
 * starts a Probe, waits on its timer and hands the outcome to finish, which updates status and
 * confidence, queues the events and chooses the next delay. The network work is done by exchange,
 * a separate coroutine that shares only the Probe with the loop; whichever sets the answer first,
 * exchange or the timeout, decides the result. The loop holds the client weakly while it waits, so
 * dropping the client ends it.
 */
#include "libp2p/src/autonat/client.h"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "libp2p/src/ip_scope.h"
#include "libp2p/src/netwatch/netwatch.h"

namespace libp2p::autonat {

namespace asio = boost::asio;
using transport::Awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Makes a wait hand back its error code as a value, so a cancelled timer resumes the coroutine
// instead of throwing into it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// What we ask a server to check: confirmed external addresses, then listen
// addresses (an unspecified listener stands for each interface address).
std::vector<Multiaddr> probe_addresses(const swarm::Swarm& swarm, std::size_t max) {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& address) {
    // An unspecified address cannot be dialed, and a circuit would show only that the relay is
    // reachable.
    if (out.size() >= max || address.has(Protocol::P2pCircuit) || netwatch::is_unspecified(address)) return;
    // Compared without the peer id, so the same address with and without /p2p/ takes one slot of
    // the request.
    auto plain = address.without_peer();
    if (std::ranges::find(out, plain) == out.end()) out.push_back(std::move(plain));
  };
  // External addresses go first: when `max` cuts the list short, listen addresses are the ones
  // dropped.
  for (const auto& a : swarm.external_addresses()) add(a);
  for (const auto& a : swarm.listen_addresses()) add(a);
  return out;
}

}  // namespace

std::string debug_form(const NatStatus& status) {
  switch (status.reachability) {
    case Reachability::Unknown: return "Unknown";
    case Reachability::Private: return "Private";
    case Reachability::Public: return "Public(" + (status.address ? status.address->to_string() : "") + ")";
  }
  return "Unknown";
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "Ok";
    case Outcome::DialError: return "DialError";
    case Outcome::Refused: return "Refused";
    case Outcome::NoAnswer: return "NoAnswer";
    case Outcome::NoServer: return "NoServer";
    case Outcome::NoAddresses: return "NoAddresses";
  }
  return "NoAnswer";
}

std::string debug_form(const Event& event) {
  struct Visitor {
    std::string operator()(const StatusChanged& e) const {
      return "StatusChanged { old: " + debug_form(e.old_status) + ", new: " + debug_form(e.new_status) + " }";
    }
    std::string operator()(const ProbeFinished& e) const {
      return "OutboundProbe { server: " + (e.server ? e.server->to_base58() : "None") +
             ", outcome: " + std::string(outcome_name(e.outcome)) +
             ", address: " + (e.address ? e.address->to_string() : "None") + ", detail: " + e.detail +
             ", status: " + debug_form(e.status) + ", confidence: " + std::to_string(e.confidence) + " }";
    }
  };
  return std::visit(Visitor{}, event);
}

// Rules out everything that is no answer before looking at the status, so a failed read or an odd
// message ends as NoAnswer, from which finish learns nothing.
ProbeAnswer read_answer(const transport::IoResult<Message>& reply) {
  if (!reply) return {Outcome::NoAnswer, std::nullopt, reply.error().message()};
  const auto& message = *reply;
  if (!message.has_type() || message.type() != Message::DIAL_RESPONSE || !message.has_dial_response()) {
    return {Outcome::NoAnswer, std::nullopt, "unexpected message"};
  }
  const auto& response = message.dial_response();
  // OK is the zero value, yet a missing status is no answer: garbage must
  // never read as "reachable".
  if (!response.has_status()) return {Outcome::NoAnswer, std::nullopt, "no status"};
  // Status E_DIAL_ERROR with the text "dial-back timed out" gives "E_DIAL_ERROR: dial-back timed
  // out".
  std::string detail(status_name(response.status()));
  if (!response.status_text().empty()) detail += ": " + response.status_text();
  switch (response.status()) {
    case Message::OK: {
      // A Public status carries the address that was reached, so an OK that names none cannot
      // count.
      if (!response.has_addr()) return {Outcome::NoAnswer, std::nullopt, "OK without an address"};
      auto address = Multiaddr::from_bytes(as_bytes(response.addr()));
      if (!address) return {Outcome::NoAnswer, std::nullopt, "OK with an address that does not parse"};
      return {Outcome::Ok, std::move(*address), detail};
    }
    case Message::E_DIAL_ERROR: return {Outcome::DialError, std::nullopt, detail};
    // Refusals, bad requests and internal errors say nothing about reachability, so they stay
    // apart from DialError.
    default: return {Outcome::Refused, std::nullopt, detail};
  }
}

// Owned jointly by run and exchange, so an exchange that finishes after the timeout still writes
// to a live object.
struct Client::Probe {
  Probe(const asio::any_io_executor& executor, std::optional<PeerId> asked)
      : server(std::move(asked)), done(executor) {}

  // The first answer counts; later ones (after a timeout) are dropped.
  void settle(ProbeAnswer a) {
    if (answer) return;
    answer = std::move(a);
    done.cancel();
  }

  std::optional<PeerId> server;
  // Expires at the probe's time limit; cancelled by its answer.
  asio::steady_timer done;
  // Empty while the probe is running; both coroutines test it to see whether the other has ended
  // the probe.
  std::optional<ProbeAnswer> answer;
  // Null until exchange has opened it; kept here so that run can abort it on timeout.
  std::shared_ptr<yamux::Stream> stream;
};

std::shared_ptr<Client> Client::create(std::shared_ptr<swarm::Swarm> swarm, ClientConfig config) {
  auto client = std::make_shared<Client>(std::move(swarm), config);
  // The timer is armed before the loop is spawned, because run begins by waiting on it.
  client->timer_->expires_after(config.boot_delay);
  asio::co_spawn(client->swarm_->get_executor(), run(client, client->timer_), asio::detached);
  return client;
}

Client::Client(std::shared_ptr<swarm::Swarm> swarm, ClientConfig config)
    : swarm_(std::move(swarm)),
      config_(config),
      timer_(std::make_shared<asio::steady_timer>(swarm_->get_executor())),
      events_(swarm_->get_executor(), 256) {}

// Wakes the loop, which then fails to lock its weak pointer and returns. The timer is shared with
// the loop, so it outlives this object.
Client::~Client() { timer_->cancel(); }

void Client::close() {
  // Set before the timer is cancelled; run tests it after each wait and drops the result of a
  // probe still under way.
  closed_ = true;
  timer_->cancel();
}

void Client::add_server(const PeerId& peer, const std::optional<Multiaddr>& address) {
  // Done even for a server already listed, so a repeated call can add another address without
  // listing the peer twice.
  if (address) swarm_->add_address(peer, address->without_peer());
  if (std::ranges::find(servers_, peer) == servers_.end()) servers_.push_back(peer);
}

std::optional<PeerId> Client::pick_server() {
  const auto now = Clock::now();
  // Whatever is left in the map is still throttled, so a lookup is enough below. With 90 seconds,
  // a server asked at 0 is skipped at 89 and free again at 90.
  std::erase_if(last_asked_, [&](const auto& entry) { return now - entry.second >= config_.throttle_server_period; });
  std::vector<PeerId> candidates;
  auto consider = [&](const PeerId& peer) {
    // A peer both added and connected is listed once, or it would be picked twice as often.
    if (last_asked_.contains(peer) || std::ranges::find(candidates, peer) != candidates.end()) return;
    candidates.push_back(peer);
  };
  for (const auto& peer : servers_) consider(peer);
  if (config_.use_connected) {
    for (const auto& connection : swarm_->connections()) {
      if (connection->is_relayed()) continue;
      if (config_.only_global_ips && !is_global_address(connection->remote_address())) continue;
      // Until identify has told us a peer's protocols, it cannot be a candidate.
      const auto info = swarm_->identified(connection->remote_peer());
      if (!info || std::ranges::find(info->protocols, kProtocol) == info->protocols.end()) continue;
      consider(connection->remote_peer());
    }
  }
  // Must come before the draw: randombytes_uniform returns 0 for a bound of 0, which would index
  // an empty vector.
  if (candidates.empty()) return std::nullopt;
  return candidates[randombytes_uniform(static_cast<std::uint32_t>(candidates.size()))];
}

std::shared_ptr<Client::Probe> Client::start_probe() {
  auto server = pick_server();
  auto probe = std::make_shared<Probe>(swarm_->get_executor(), server);
  if (!server) {
    probe->answer = ProbeAnswer{Outcome::NoServer, std::nullopt, "no server to ask"};
    return probe;
  }
  // Noted before the dial, so a server that cannot be reached is throttled too.
  last_asked_[*server] = Clock::now();
  // One limit covers dialing, opening the stream, writing and reading. It is set before exchange
  // is spawned, since settling cancels this timer.
  probe->done.expires_after(config_.request_timeout);
  asio::co_spawn(swarm_->get_executor(), exchange(swarm_, probe, config_.max_addresses), asio::detached);
  return probe;
}

Awaitable<void> Client::exchange(std::shared_ptr<swarm::Swarm> swarm, std::shared_ptr<Probe> probe,
                                 std::size_t max_addresses) {
  // The server is set here: start_probe returns early when there is none.
  auto made = co_await swarm->dial(*probe->server);
  if (!made) {
    probe->settle({Outcome::NoAnswer, std::nullopt, "dial: " + made.error().message()});
    co_return;
  }
  auto connection = std::move(*made);
  // A server would refuse it, and it would tell nothing of our own addresses.
  if (connection->is_relayed()) {
    probe->settle({Outcome::NoAnswer, std::nullopt, "only a relayed connection to the server"});
    co_return;
  }
  auto addresses = probe_addresses(*swarm, max_addresses);
  if (addresses.empty()) {
    probe->settle({Outcome::NoAddresses, std::nullopt, "no address to check"});
    co_return;
  }
  auto keep = swarm->keep_alive(*connection);
  auto opened = co_await connection->open_stream(std::string(kProtocol));
  if (!opened) {
    probe->settle({Outcome::NoAnswer, std::nullopt, "stream: " + opened.error().message()});
    co_return;
  }
  auto stream = opened->stream;
  if (probe->answer) {
    // Too late: the probe already ended.
    stream->abort();
    co_return;
  }
  // From here on a timeout in run can abort the stream and so end the write or read below.
  probe->stream = stream;
  const auto request = dial_request(swarm->local_peer(), addresses);
  auto ec = co_await transport::write_message(*stream, request);
  // Holds the write's error until a read replaces it, so read_answer sees a failed write as a
  // failed reply.
  transport::IoResult<Message> reply = Err(ec);
  if (!ec) reply = co_await read_message(*stream);
  auto answer = read_answer(reply);
  if (reply) {
    co_await stream->close_write();
  } else {
    stream->abort();
  }
  // Has no effect if run has already recorded a timeout.
  probe->settle(std::move(answer));
}

// Needs a settled probe; run sees to that. Outcomes other than Ok and DialError leave status and
// confidence alone. From Public with confidence 2, two dial errors bring it to 1 and then 0, and a
// third switches the status to Private.
Clock::duration Client::finish(const Probe& probe) {
  const auto& answer = *probe.answer;
  std::optional<NatStatus> observed;
  if (answer.outcome == Outcome::Ok) observed = NatStatus{Reachability::Public, answer.address};
  if (answer.outcome == Outcome::DialError) observed = NatStatus{Reachability::Private, std::nullopt};
  if (observed) {
    // The address is part of the comparison: Public at a different address counts as a change and
    // starts again at confidence 0.
    if (*observed == status_) {
      confidence_ = std::min(confidence_ + 1, config_.confidence_max);
    } else if (observed->reachability == Reachability::Public || status_.reachability == Reachability::Unknown ||
               confidence_ == 0) {
      // Being reached once proves more than not being reached.
      auto old = std::exchange(status_, *observed);
      confidence_ = 0;
      events_.push(StatusChanged{std::move(old), status_});
    } else {
      --confidence_;
    }
  }
  events_.push(ProbeFinished{probe.server, answer.outcome, answer.address, answer.detail, status_, confidence_});
  // With a maximum of 3, the first observation sets confidence 0 and three that agree fill it, so
  // the long interval starts after the fourth.
  return confidence_ >= config_.confidence_max ? config_.refresh_interval : config_.retry_interval;
}

Awaitable<void> Client::run(std::weak_ptr<Client> weak, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    co_await timer->async_wait(kNoThrow);
    std::shared_ptr<Probe> probe;
    {
      // Locked for this block only. Held across the wait below, it would keep the client alive for
      // the whole probe.
      auto self = weak.lock();
      if (!self || self->closed_ || self->swarm_->is_closed()) co_return;
      probe = self->start_probe();
    }
    // With no server to ask, the answer is already there and no wait is needed.
    if (!probe->answer) co_await probe->done.async_wait(kNoThrow);
    // Still no answer means the time limit passed. If exchange has no stream yet, it finds this
    // answer later and aborts the one it opens.
    if (!probe->answer) {
      probe->answer = ProbeAnswer{Outcome::NoAnswer, std::nullopt, "timeout"};
      if (probe->stream) probe->stream->abort();
    }
    // The client may have been dropped or closed during the wait, so it is locked and tested
    // again.
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    timer->expires_after(self->finish(*probe));
  }
}

}  // namespace libp2p::autonat
