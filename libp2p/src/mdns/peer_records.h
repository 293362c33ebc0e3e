// What libp2p peer discovery says in mDNS, over dns_message.h: the query
// for "_p2p._udp.local" and the answer that announces a peer.
//
// An answer holds, in one message, the PTR from the service name to the
// peer's instance name ("<peer-name>._p2p._udp.local") in the answer
// section, and in the additional section one TXT record with a string
// "dnsaddr=<address>/p2p/<peer id>" per address, an SRV pointing at
// "<peer-name>.local" and that host's A record: js-libp2p wants the PTR among
// the answers, go-libp2p wants TXT, SRV and A together.
//
// Pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/src/mdns/dns_message.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"

namespace libp2p::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";

// A random name of 32 to 63 lower-case letters and digits: the peer id
// itself is too long for a DNS label.
std::string random_peer_name();

// The PTR query for `service`.
Message make_query(std::string_view service);

// Whether `message` is a query that asks for `service` (PTR or ANY).
bool asks_for(const Message& message, std::string_view service);

struct Announcement {
  std::string service{};
  std::string peer_name{};
  PeerId peer;
  // Where the peer listens (without /p2p/); one TXT string each, except
  // those whose string would be over 255 bytes.
  std::vector<Multiaddr> addresses{};
  // The host address of the interface the answer leaves on, for the A
  // record.
  std::array<std::uint8_t, 4> host_address{};
  std::uint32_t ttl = 360;
};
// Nothing when no address fits in a TXT string.
std::optional<Message> make_response(const Announcement& announcement);

// One address of one peer as a response told it.
struct Found {
  PeerId peer;
  Multiaddr address;  // without /p2p/
  std::uint32_t ttl;
};
// The peers that `message` announces under `service`: every "dnsaddr="
// string of a TXT record named by one of its PTR answers for `service`,
// whose address ends in /p2p/ and the peer's id. Other strings are skipped.
std::vector<Found> read_response(const Message& message, std::string_view service);

}  // namespace libp2p::mdns
