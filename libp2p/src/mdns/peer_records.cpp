/*
 * Builds and reads the messages with which a peer announces its addresses over mDNS. On the
 * sending side a query names the service, and a response ties the service to an instance, the
 * instance to its addresses, and a host name to an IPv4 address. On the receiving side the
 * instances are collected first, and then only TXT records that belong to one of them yield
 * addresses. All functions work on their arguments and share no state.
 */
#include "libp2p/src/mdns/peer_records.h"

#include <sodium.h>

#include <algorithm>
#include <unordered_set>

#include "common/src/ascii.h"

namespace libp2p::mdns {

namespace {

constexpr std::string_view kDnsaddr = "dnsaddr=";

// True for names strictly below the service. With the 15-character "_p2p._udp.local",
// "ab._p2p._udp.local" has 18 characters and a dot at index 2, so it passes; the service name
// itself does not. The length test must come first, or the index subtraction could wrap.
bool under(std::string_view name, std::string_view service) {
  return name.size() > service.size() + 1 && name[name.size() - service.size() - 1] == '.' &&
         same_name(name.substr(name.size() - service.size()), service);
}

std::string lowered(std::string_view name) {
  std::string out(name);
  for (auto& c : out) c = zarnu_common::ascii::lower(c);
  return out;
}

}  // namespace

std::string random_peer_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t length = 32 + randombytes_uniform(32);
  std::string out(length, 'a');
  // The array's size counts its terminating zero, so one is taken off to draw from the 36 visible
  // characters only.
  for (auto& c : out) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return out;
}

Message make_query(std::string_view service) {
  Message m;
  m.questions.push_back(Question{std::string(service), type::Ptr, kClassIn, false});
  return m;
}

bool asks_for(const Message& message, std::string_view service) {
  if (message.is_response()) return false;
  return std::ranges::any_of(message.questions, [&](const Question& q) {
    return (q.type == type::Ptr || q.type == type::Any) && same_name(q.name, service);
  });
}

std::optional<Message> make_response(const Announcement& a) {
  const std::string instance = a.peer_name + "." + a.service;
  const std::string host = a.peer_name + ".local";
  Record txt{.name = instance, .type = type::Txt, .cache_flush = true, .ttl = a.ttl};
  std::optional<std::uint16_t> port;
  for (const auto& address : a.addresses) {
    std::string text = std::string(kDnsaddr) + address.with(Component::p2p(a.peer)).to_string();
    // A DNS character string has a one-byte length, so 255 is the most it can hold. An address
    // dropped here does not supply the SRV port either.
    if (text.size() > 255) continue;
    txt.strings.push_back(std::move(text));
    if (auto* tcp = address.find(Protocol::Tcp); tcp && !port) port = tcp->port();
  }
  if (txt.strings.empty()) return std::nullopt;
  Message m;
  m.flags = kResponseFlags;
  // The PTR gets no cache flush because many peers answer under the same service name; the records
  // below belong to this peer alone.
  m.answers.push_back(Record{.name = a.service, .type = type::Ptr, .ttl = a.ttl, .target = instance});
  m.additionals.push_back(std::move(txt));
  m.additionals.push_back(Record{.name = instance,
                                 .type = type::Srv,
                                 .cache_flush = true,
                                 .ttl = a.ttl,
                                 .target = host,
                                 .port = port.value_or(0)});
  m.additionals.push_back(Record{.name = host,
                                 .type = type::A,
                                 .cache_flush = true,
                                 .ttl = a.ttl,
                                 .address = Bytes(a.host_address.begin(), a.host_address.end())});
  return m;
}

std::vector<Found> read_response(const Message& message, std::string_view service) {
  std::vector<Found> found;
  if (!message.is_response()) return found;
  // Names compare without regard to case; kept lowered in a set, each TXT
  // record costs one lookup however many PTR records a packet repeats.
  std::unordered_set<std::string> instances;
  // Finish collecting instances before any TXT is read, since a TXT record may stand ahead of its
  // PTR.
  for (const auto& r : message.answers) {
    if (r.type == type::Ptr && same_name(r.name, service) && under(r.target, service)) {
      instances.insert(lowered(r.target));
    }
  }
  std::string name;
  auto named = [&](const Record& r) {
    name = lowered(r.name);
    return instances.contains(name);
  };
  for (const auto* section : {&message.answers, &message.additionals}) {
    for (const auto& r : *section) {
      if (r.type != type::Txt || !named(r)) continue;
      for (const auto& s : r.strings) {
        if (!s.starts_with(kDnsaddr)) continue;
        auto address = Multiaddr::parse(std::string_view(s).substr(kDnsaddr.size()));
        if (!address) continue;
        auto peer = address->peer_id();
        if (!peer) continue;
        Found f{*peer, address->without_peer(), r.ttl};
        // A string holding just "/p2p/<id>" names a peer but leaves no address to dial.
        if (f.address.empty()) continue;
        // A repeated pair keeps the TTL of its first occurrence.
        auto same = [&](const Found& g) { return g.peer == f.peer && g.address == f.address; };
        if (std::ranges::none_of(found, same)) found.push_back(std::move(f));
      }
    }
  }
  return found;
}

}  // namespace libp2p::mdns
