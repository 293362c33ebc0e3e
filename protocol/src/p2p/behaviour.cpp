/*
 * Merges the events of several network parts and of their swarm into one stream. create builds the
 * parts over the relay client's swarm and gives every polled source the same bell. Readers poll
 * the sources in a fixed order, and the bell is quieted only once all of them are empty. The
 * swarm's queue mixes identify results with its other events, so it is first split in two, which
 * lets request-response events go between them.
 */
#include "protocol/src/p2p/behaviour.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace zarnu_protocol::p2p {

namespace {

// Joins lambdas into one overload set for std::visit; an event variant that no lambda accepts
// fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string wrapped(const char* name, const std::string& inner) { return std::string(name) + "(" + inner + ")"; }

}  // namespace

std::string debug_form(const Event& event) {
  return std::visit(
      Overloaded{
          [](const event::AutoNat& e) { return wrapped("AutoNat", libp2p::autonat::debug_form(e.inner)); },
          [](const event::Relay& e) { return wrapped("Relay", libp2p::relay::debug_form(e.inner)); },
          [](const event::Dcutr& e) { return wrapped("Dcutr", libp2p::dcutr::debug_form(e.inner)); },
          [](const event::Mdns& e) { return wrapped("Mdns", libp2p::mdns::debug_form(e.inner)); },
          [](const event::Identify& e) {
            return wrapped("Identify",
                           std::visit([](const auto& inner) { return libp2p::swarm::debug_form(inner); }, e.inner));
          },
          [](const event::Zarnu& e) { return wrapped("Zarnu", p2p::debug_form(e.inner)); },
          [](const event::Swarm& e) { return libp2p::swarm::debug_form(e.inner); },
      },
      event);
}

zarnu_common::Result<std::shared_ptr<Behaviour>, error::Error> Behaviour::create(
    std::shared_ptr<libp2p::relay::Client> relay, const libp2p::Ed25519PrivateKey& key, const libp2p::PeerId& peer,
    BehaviourConfig config) {
  const auto& swarm = relay->swarm();
  // The key and peer id serve this check alone: the parts below are given just the swarm and their
  // settings.
  if (libp2p::PeerId::from_public_key(key.public_key()) != peer || peer != swarm->local_peer()) {
    // A caller's mistake, not a condition of the network.
    throw std::invalid_argument("the behaviour's key and peer id are not its swarm's");
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Behaviour> made(new Behaviour());
  made->autonat.client = libp2p::autonat::Client::create(swarm, config.autonat);
  made->autonat.server = libp2p::autonat::Server::create(swarm, config.autonat_server);
  // Only the pointer moves. The relay client lives on in `made`, so `swarm` stays usable below.
  made->relay = std::move(relay);
  made->dcutr = libp2p::dcutr::Dcutr::create(swarm, config.dcutr);
  auto mdns = libp2p::mdns::Mdns::create(swarm, config.mdns);
  if (!mdns) {
    // Ends the autonat client, the relay client and dcutr, which exist by now; mdns is still null
    // and is skipped.
    made->close();
    return zarnu_common::Err(error::Error::discovery(mdns.error()));
  }
  made->mdns = std::move(*mdns);
  made->identify = swarm;
  made->zarnu = RequestResponse::create(swarm, config.zarnu);
  // poll_event and both waits use the bell without a null check, so it must be set before `made`
  // is handed out.
  made->bell_ = std::make_shared<libp2p::swarm::Bell>(swarm->get_executor());
  made->autonat.client->set_event_bell(made->bell_);
  made->relay->set_event_bell(made->bell_);
  made->dcutr->set_event_bell(made->bell_);
  made->mdns->set_event_bell(made->bell_);
  made->identify->set_event_bell(made->bell_);
  made->zarnu->set_event_bell(made->bell_);
  return made;
}

Behaviour::~Behaviour() = default;

void Behaviour::close() {
  if (autonat.client) autonat.client->close();
  if (relay) relay->close();
  if (dcutr) dcutr->close();
  if (mdns) mdns->close();
}

// Empties the swarm's queue and keeps the order within each kind: Identified, another event,
// IdentifyFailure become two identify entries and one swarm entry.
void Behaviour::sort_swarm_events() {
  while (auto e = identify->poll_event()) {
    if (auto* identified = std::get_if<libp2p::swarm::Identified>(&*e)) {
      identify_events_.push_back({std::move(*identified)});
    } else if (auto* failed = std::get_if<libp2p::swarm::IdentifyFailure>(&*e)) {
      identify_events_.push_back({std::move(*failed)});
    } else {
      swarm_events_.push_back({std::move(*e)});
    }
  }
}

std::optional<Event> Behaviour::poll_event() {
  // Nothing suspends between finding every source empty and quieting the bell, so no other
  // coroutine on this executor gets a turn to queue an event whose ring would be lost.
  auto e = take_event();
  // Every part is empty now: the bell tells of the next event.
  if (!e) bell_->quiet();
  return e;
}

// Starts from the top at every call, so a later source waits for as long as an earlier one has
// events.
std::optional<Event> Behaviour::take_event() {
  if (auto e = autonat.client->poll_event()) return event::AutoNat{std::move(*e)};
  if (auto e = relay->poll_event()) return event::Relay{std::move(*e)};
  if (auto e = dcutr->poll_event()) return event::Dcutr{std::move(*e)};
  if (auto e = mdns->poll_event()) return event::Mdns{std::move(*e)};
  // Must come before zarnu is polled, or an identify result still in the swarm's queue would fall
  // behind a request-response event.
  sort_swarm_events();
  if (!identify_events_.empty()) {
    Event e = std::move(identify_events_.front());
    identify_events_.pop_front();
    return e;
  }
  if (auto e = zarnu->poll_event()) return event::Zarnu{std::move(*e)};
  // May hold events sorted out by earlier calls; they wait here, in order, until everything above
  // is empty.
  if (!swarm_events_.empty()) {
    Event e = std::move(swarm_events_.front());
    swarm_events_.pop_front();
    return e;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> Behaviour::wait_event() { return bell_->wait(); }

boost::asio::awaitable<Event> Behaviour::next_event() {
  for (;;) {
    // Polling comes before waiting, so a queued event is returned at once, and a spurious wake-up
    // just leads to another wait.
    if (auto e = poll_event()) co_return std::move(*e);
    co_await bell_->wait();
    // Woken by an event while the winner of a race was cancelling this
    // wait: the event stays queued for the next reader.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    // Checked before the loop polls again: a poll here would take an event out of its queue for a
    // reader that has already been cancelled.
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

}  // namespace zarnu_protocol::p2p
