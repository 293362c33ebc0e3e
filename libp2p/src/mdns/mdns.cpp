/*
 * Finds libp2p peers on the local network by multicast DNS and tells them where this node listens.
 * Each suitable interface address has its own socket with a receiving and a sending coroutine; the
 * receiver or the query timer sets a flag, and the sender turns it into a packet. Answers from
 * others go through learn, which keeps addresses until their TTL runs out and passes changes to
 * the swarm's address book and the event queue. Three more coroutines follow interface changes,
 * ask again at intervals and remove expired addresses. They all hold a shared_ptr to the Mdns, so
 * close() is what ends them.
 */
#include "libp2p/src/mdns/mdns.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/src/transport/notifier.h"

namespace libp2p::mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

const udp::endpoint& group() {
  static const udp::endpoint endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353);
  return endpoint;
}

// An interface address that mDNS runs on: IPv4 on an interface that carries
// multicast.
bool carries_mdns(const netwatch::InterfaceAddress& a) { return a.address.is_v4() && a.multicast; }

// Looks at the first component alone: 127.x.x.x for IPv4 and ::1 for IPv6. An address that starts
// with anything else, such as a DNS name, is not loopback.
bool is_loopback(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.empty()) return false;
  const auto& ip = parts[0];
  if (ip.protocol() == Protocol::Ip4) return ip.value().size() == 4 && ip.value()[0] == 127;
  if (ip.protocol() == Protocol::Ip6) {
    Bytes one(16, 0);
    one[15] = 1;
    return ip.value() == one;
  }
  return false;
}

error_code set_int_option(udp::socket& socket, int level, int name, int value) {
  if (::setsockopt(socket.native_handle(), level, name, &value, sizeof value) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

std::string shown(const PeerAddresses& peers) {
  std::string out = "[";
  for (const auto& [peer, address] : peers) {
    if (out.size() > 1) out += ", ";
    out += "(PeerId(\"" + peer.to_base58() + "\"), " + address.to_string() + ")";
  }
  return out + "]";
}

}  // namespace

// State of one socket, shared by its two coroutines and the interfaces_ map. The coroutines keep
// it alive after it leaves the map, and closed tells them to stop. The due flags are not counters:
// several questions that arrive before the sender runs get one answer.
struct Mdns::Interface {
  Interface(const asio::any_io_executor& executor, netwatch::InterfaceAddress a)
      : address(std::move(a)), socket(executor), wake(executor) {}

  netwatch::InterfaceAddress address;
  udp::socket socket;
  transport::Notifier wake;  // for the sender: something is due
  bool query_due = false;
  bool answer_due = false;
  bool closed = false;
};

std::string debug_form(const Event& event) {
  if (auto* d = std::get_if<Discovered>(&event)) return "Discovered(" + shown(d->peers) + ")";
  return "Expired(" + shown(std::get<Expired>(event).peers) + ")";
}

// Opens a socket for each address known now, then starts the long-running loops. The object must
// already be in a shared_ptr when open runs, as open calls shared_from_this. A socket that fails
// here fails the whole creation, unlike one that appears later.
IoResult<std::shared_ptr<Mdns>> Mdns::create(std::shared_ptr<swarm::Swarm> swarm, MdnsConfig config) {
  auto executor = swarm->get_executor();
  auto mdns = std::make_shared<Mdns>(std::move(swarm), std::move(config));
  auto watch = netwatch::NetWatch::create(executor);
  if (!watch) return Err(watch.error());
  mdns->watch_ = std::move(*watch);
  for (const auto& a : mdns->watch_->addresses()) {
    if (!carries_mdns(a)) continue;
    if (auto ec = mdns->open(a)) {
      // Sockets opened before the failure already have coroutines holding the object; closing lets
      // those finish and release it.
      mdns->close();
      return Err(ec);
    }
  }
  asio::co_spawn(executor, mdns->follow_interfaces(mdns), asio::detached);
  asio::co_spawn(executor, mdns->query_regularly(mdns), asio::detached);
  asio::co_spawn(executor, mdns->expire_in_time(mdns), asio::detached);
  return mdns;
}

// The parameters have been moved from, so the timers and the queue read swarm_ and config_
// instead. This needs those two members to be declared before them in the class.
Mdns::Mdns(std::shared_ptr<swarm::Swarm> swarm, MdnsConfig config)
    : swarm_(std::move(swarm)),
      config_(std::move(config)),
      peer_name_(random_peer_name()),
      query_timer_(swarm_->get_executor()),
      expiry_timer_(swarm_->get_executor()),
      events_(swarm_->get_executor(), config_.event_queue) {}

Mdns::~Mdns() { close(); }

void Mdns::close() {
  if (closed_) return;
  // Set before anything is woken, so that each loop sees it when it resumes and returns. It also
  // makes a second call do nothing.
  closed_ = true;
  if (watch_) watch_->close();
  for (auto& [key, interface] : interfaces_) {
    interface->closed = true;
    error_code ignored;
    interface->socket.close(ignored);
    // Closing the socket ends a pending receive, but a sender may be waiting on wake with nothing
    // due, and has to be roused to see closed.
    interface->wake.notify();
  }
  interfaces_.clear();
  query_timer_.cancel();
  expiry_timer_.cancel();
}

PeerAddresses Mdns::discovered() const {
  PeerAddresses out;
  for (const auto& [peer, holding] : held_) {
    for (const auto& [key, entry] : holding.addresses) out.emplace_back(peer, entry.first);
  }
  return out;
}

std::vector<asio::ip::address_v4> Mdns::interfaces() const {
  std::vector<asio::ip::address_v4> out;
  for (const auto& [key, interface] : interfaces_) out.push_back(interface->address.address.to_v4());
  return out;
}

// Sets up the socket for one interface address and starts its coroutines. The key joins interface
// index and address, so an interface with two addresses gets two sockets, and an address already
// open is left as it is. If a step fails the later ones are skipped, and the socket goes away with
// the local pointer.
error_code Mdns::open(const netwatch::InterfaceAddress& a) {
  std::pair<unsigned, std::string> key{a.index, a.address.to_string()};
  if (interfaces_.contains(key)) return {};
  auto interface = std::make_shared<Interface>(swarm_->get_executor(), a);
  auto& socket = interface->socket;
  const auto local = a.address.to_v4();
  error_code ec;
  socket.open(udp::v4(), ec);
  // Both reuse options must be set before bind. Our sockets all bind port 5353, and other mDNS
  // programs on the host may hold it too.
  if (!ec) socket.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) ec = set_int_option(socket, SOL_SOCKET, SO_REUSEPORT, 1);
  // Only the multicast of the groups this socket joined itself, on its own
  // interface: otherwise every socket on port 5353 hears every interface.
  if (!ec) ec = set_int_option(socket, IPPROTO_IP, IP_MULTICAST_ALL, 0);
  // Bound to the wildcard address because the packets are addressed to the group; on Linux a
  // socket bound to the interface's own address would not get them.
  if (!ec) socket.bind(udp::endpoint(udp::v4(), group().port()), ec);
  if (!ec) socket.set_option(asio::ip::multicast::join_group(group().address().to_v4(), local), ec);
  if (!ec) socket.set_option(asio::ip::multicast::outbound_interface(local), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
  // Lets other processes on this host hear us. Our own packets come back as well, and learn skips
  // the local peer.
  if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return ec;
  // Makes the sender ask at once, without waiting for the first query interval. No notify is
  // needed, as send looks at the flags before it waits.
  interface->query_due = true;
  interfaces_[key] = interface;
  auto self = shared_from_this();
  asio::co_spawn(swarm_->get_executor(), receive(self, interface), asio::detached);
  asio::co_spawn(swarm_->get_executor(), send(self, interface), asio::detached);
  return {};
}

void Mdns::drop(const netwatch::InterfaceAddress& a) {
  // Finds nothing for an address that never got a socket, for example an IPv6 one, and then there
  // is nothing to do.
  auto it = interfaces_.find({a.index, a.address.to_string()});
  if (it == interfaces_.end()) return;
  auto& interface = *it->second;
  interface.closed = true;
  error_code ignored;
  interface.socket.close(ignored);
  interface.wake.notify();
  interfaces_.erase(it);
}

Awaitable<void> Mdns::follow_interfaces(std::shared_ptr<Mdns> /*alive*/) {
  auto watch = watch_;
  // The loop ends when the watch has no more events to give.
  while (auto event = co_await watch->next_event()) {
    if (closed_) co_return;
    if (auto* up = std::get_if<netwatch::AddressUp>(&*event)) {
      // An interface whose socket cannot be set up is left out; the others
      // go on.
      if (carries_mdns(up->address)) (void)open(up->address);
    } else {
      drop(std::get<netwatch::AddressDown>(*event).address);
    }
  }
}

Awaitable<void> Mdns::query_regularly(std::shared_ptr<Mdns> /*alive*/) {
  while (!closed_) {
    query_timer_.expires_after(config_.query_interval);
    // as_tuple returns a cancelled wait as an error value instead of throwing, so the loop goes on
    // to the closed_ check.
    co_await query_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return;
    for (auto& [key, interface] : interfaces_) {
      interface->query_due = true;
      interface->wake.notify();
    }
  }
}

Awaitable<void> Mdns::receive(std::shared_ptr<Mdns> /*alive*/, std::shared_ptr<Interface> interface) {
  // One byte more than a packet may have, to see one that has more.
  std::vector<std::uint8_t> buffer(kMaxPacket + 1);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] =
        co_await interface->socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    // Any of these means the socket is finished. bad_descriptor covers a socket closed before the
    // receive was started, operation_aborted one closed during it.
    if (interface->closed || closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return;
    }
    // Other errors (an ICMP report on the socket) concern no one packet.
    if (ec || n > kMaxPacket) continue;
    handle(*interface, BytesView(buffer.data(), n));
  }
}

// The only place that sends on this socket, one packet at a time. If both a query and an answer
// are due, the query goes first and the next round sends the answer.
Awaitable<void> Mdns::send(std::shared_ptr<Mdns> /*alive*/, std::shared_ptr<Interface> interface) {
  for (;;) {
    while (!interface->closed && !interface->query_due && !interface->answer_due) co_await interface->wake.wait();
    if (interface->closed) co_return;
    std::optional<Bytes> packet;
    if (interface->query_due) {
      // Cleared before the send is awaited, so that a request made during the send sets it again
      // and is not lost.
      interface->query_due = false;
      packet = write(make_query(config_.service_name));
    } else {
      interface->answer_due = false;
      packet = answer_for(*interface);
    }
    if (!packet) continue;
    // A send that fails (no route, the interface just went) is not retried:
    // the next query or answer comes.
    co_await interface->socket.async_send_to(asio::buffer(*packet), group(), asio::as_tuple(asio::use_awaitable));
  }
}

// Sorts one packet. An unreadable one is dropped without a report, and one that asks for our
// service is treated as a question alone. The answer is left to the sender, so receiving never
// waits for a send.
void Mdns::handle(Interface& interface, BytesView packet) {
  auto message = read(packet);
  if (!message) return;
  if (asks_for(*message, config_.service_name)) {
    interface.answer_due = true;
    interface.wake.notify();
    return;
  }
  learn(read_response(*message, config_.service_name));
}

// Builds the answer for one interface from the addresses the swarm listens on at this moment, so
// later changes show in the next answer. Gives nothing when make_response or write cannot make a
// packet.
std::optional<Bytes> Mdns::answer_for(const Interface& interface) const {
  Announcement announcement{.service = config_.service_name,
                            .peer_name = peer_name_,
                            .peer = swarm_->local_peer(),
                            .host_address = interface.address.address.to_v4().to_bytes(),
                            .ttl = static_cast<std::uint32_t>(config_.ttl.count())};
  for (auto& a : swarm_->listen_addresses()) {
    if (announcement.addresses.size() == config_.max_per_peer) break;
    // A loopback address means nothing to another host.
    if (netwatch::is_unspecified(a) || (is_loopback(a) && !interface.address.loopback)) continue;
    announcement.addresses.push_back(std::move(a));
  }
  auto message = make_response(announcement);
  if (!message) return std::nullopt;
  return write(*message);
}

// Merges the addresses of one response into held_. An address can be dropped by a goodbye,
// extended if already held, or added, which may push out another when a limit is reached. Changes
// are gathered in fresh and gone, so one response causes at most one event of each kind.
void Mdns::learn(const std::vector<Found>& found) {
  // Beyond saving work, the zero limits must stop here: the evictions below dereference the result
  // of min_element, which needs a non-empty map.
  if (found.empty() || config_.max_peers == 0 || config_.max_per_peer == 0) return;
  const auto now = Clock::now();
  PeerAddresses fresh, gone;
  // A peer lasts as long as its latest address: with addresses ending in 10 and 120 seconds it
  // counts as 120. One with no addresses left gives the minimum time and so is evicted first.
  auto expiry_of = [](const Holding& h) {
    auto latest = Clock::time_point::min();
    for (const auto& [key, entry] : h.addresses) latest = std::max(latest, entry.second);
    return latest;
  };
  for (const auto& f : found) {
    if (f.peer == swarm_->local_peer()) continue;
    const std::string key = f.address.to_string();
    // A TTL of 0 says goodbye.
    if (f.ttl == 0) {
      forget(f.peer, key, gone);
      continue;
    }
    const auto until = now + std::chrono::seconds(f.ttl);
    auto it = held_.find(f.peer);
    if (it != held_.end()) {
      if (auto known = it->second.addresses.find(key); known != it->second.addresses.end()) {
        // A known address takes its expiry from the newest answer, whether later or earlier than
        // before, and causes no event.
        known->second.second = until;
        continue;
      }
    } else {
      if (held_.size() >= config_.max_peers) {
        // The peer that would expire first makes room, unless it outlives
        // the newcomer.
        auto victim = std::min_element(held_.begin(), held_.end(), [&](const auto& x, const auto& y) {
          return expiry_of(x.second) < expiry_of(y.second);
        });
        // With the limit reached and the weakest peer good for another 60 seconds, a newcomer with
        // a TTL of 60 or less is ignored and one of 61 takes its place.
        if (expiry_of(victim->second) >= until) continue;
        const PeerId peer = victim->first;
        // The keys are copied first because forget erases from the map they come from.
        std::vector<std::string> keys;
        for (const auto& [k, entry] : victim->second.addresses) keys.push_back(k);
        for (const auto& k : keys) forget(peer, k, gone);
        held_.erase(peer);
      }
      it = held_.try_emplace(f.peer).first;
    }
    auto& addresses = it->second.addresses;
    if (addresses.size() >= config_.max_per_peer) {
      // Likewise the address of the peer that would expire first: the
      // addresses of one answer beyond the limit stay out.
      auto victim = std::min_element(addresses.begin(), addresses.end(),
                                     [](const auto& x, const auto& y) { return x.second.second < y.second.second; });
      if (victim->second.second >= until) continue;
      const std::string victim_key = victim->first;
      forget(f.peer, victim_key, gone);
    }
    addresses.emplace(key, std::make_pair(f.address, until));
    swarm_->address_book().add(f.peer, f.address, swarm::AddressSource::Discovery);
    fresh.emplace_back(f.peer, f.address);
  }
  // forget leaves emptied peers in place. They go here, so that max_peers counts only peers with
  // addresses when the next response comes.
  std::erase_if(held_, [](const auto& entry) { return entry.second.addresses.empty(); });
  if (!gone.empty()) events_.push(Expired{std::move(gone)});
  if (!fresh.empty()) events_.push(Discovered{std::move(fresh)});
  // The earliest expiry may have changed.
  expiry_timer_.cancel();
}

// Takes one address out of held_ and the address book and appends it to gone; an unknown peer or
// address changes nothing. The peer's own entry stays even when empty, which keeps callers' loops
// and iterators over held_ valid, and they remove empty peers afterwards.
void Mdns::forget(const PeerId& peer, const std::string& key, PeerAddresses& gone) {
  auto it = held_.find(peer);
  if (it == held_.end()) return;
  auto entry = it->second.addresses.find(key);
  if (entry == it->second.addresses.end()) return;
  // Must come before the next line, which moves the address out of the entry.
  swarm_->address_book().remove(peer, entry->second.first, swarm::AddressSource::Discovery);
  gone.emplace_back(peer, std::move(entry->second.first));
  it->second.addresses.erase(entry);
}

void Mdns::expire(Clock::time_point now) {
  PeerAddresses gone;
  for (auto& [peer, holding] : held_) {
    // Collected before removal, since forget would erase the element this inner loop stands on.
    std::vector<std::string> due;
    for (const auto& [key, entry] : holding.addresses) {
      if (entry.second <= now) due.push_back(key);
    }
    for (const auto& key : due) forget(peer, key, gone);
  }
  std::erase_if(held_, [](const auto& entry) { return entry.second.addresses.empty(); });
  if (!gone.empty()) events_.push(Expired{std::move(gone)});
}

Awaitable<void> Mdns::expire_in_time(std::shared_ptr<Mdns> /*alive*/) {
  while (!closed_) {
    // With nothing held the timer is set to the end of time, and only a cancel from learn or close
    // ends the wait.
    auto earliest = Clock::time_point::max();
    for (const auto& [peer, holding] : held_) {
      for (const auto& [key, entry] : holding.addresses) earliest = std::min(earliest, entry.second);
    }
    expiry_timer_.expires_at(earliest);
    co_await expiry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return;
    // Reached after a cancel as well as after a real expiry. The two need no telling apart: expire
    // removes only what is due, and the next round works out the earliest expiry afresh.
    expire(Clock::now());
  }
}

}  // namespace libp2p::mdns
