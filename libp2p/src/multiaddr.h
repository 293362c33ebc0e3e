// Multiaddresses in their text form ("/ip4/1.2.3.4/tcp/4001/p2p/12D3...")
// and binary form (uvarint(code) || value, repeated). One parser serves the
// Kubo configuration (API address, bootstrap list) and the keeper address.
// A value type, callable from any thread.
//
// Text parsing follows the system's parser: the text is split at every "/",
// the first piece must be empty ("invalid multiaddr"), then each piece names
// a protocol ("unknown protocol string: NAME"), and a protocol with a value
// takes the next piece ("invalid protocol string" when there is none). So
// "" is the empty multiaddress, while "/" and a trailing "/" name the empty
// protocol "". Protocols: see kProtocols in multiaddr.cpp and protocols().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/src/bytes.h"
#include "libp2p/src/peer_id.h"

namespace libp2p {

enum class Protocol : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Dccp = 33,
  Ip6 = 41,
  Ip6zone = 42,
  Ipcidr = 43,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  Dnsaddr = 56,
  Sctp = 132,
  Udp = 273,
  WebrtcDirect = 280,
  Webrtc = 281,
  P2pCircuit = 290,
  Udt = 301,
  Utp = 302,
  P2p = 421,
  Https = 443,
  Tls = 448,
  Sni = 449,
  Noise = 454,
  Quic = 460,
  QuicV1 = 461,
  Webtransport = 465,
  Certhash = 466,
  Ws = 477,
  Wss = 478,
  Http = 480,
};

// How a protocol's value is written.
enum class ValueKind {
  None,       // no value
  Ip4,        // 4 bytes; dotted quad
  Ip6,        // 16 bytes; RFC 5952 text
  Port,       // 2 bytes big-endian; decimal 0..65535
  Byte,       // 1 byte; decimal 0..255 (ipcidr)
  Text,       // uvarint length + UTF-8, non-empty, no "/" (dns*, ip6zone, sni)
  PeerId,     // uvarint length + peer-id multihash; Base58 (CIDv1 also read)
  Multihash,  // uvarint length + multihash; multibase (base64url written)
};

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  ValueKind kind;
};
// Every protocol the subset knows, in code order ("ipfs" is read as p2p).
std::span<const ProtocolInfo> protocols();
const ProtocolInfo* protocol_info(Protocol p);

// The multiaddress error, with the system's texts:
//   "we have less data than indicated by length", "invalid multiaddr",
//   "invalid protocol string", "failed to decode unsigned varint: " + detail,
//   "failed to parse: " + detail, "unknown protocol id: " + number,
//   "unknown protocol string: " + name.
struct MultiaddrError {
  enum class Kind {
    DataLessThanLen,
    InvalidMultiaddr,
    InvalidProtocolString,
    InvalidUvar,
    ParsingError,
    UnknownProtocolId,
    UnknownProtocolString,
  };
  Kind kind;
  std::string detail{};  // InvalidUvar, ParsingError, UnknownProtocolString
  std::uint64_t id = 0;  // UnknownProtocolId
  std::string message() const;
};

// One component: a protocol and its value in binary form (without the
// length prefix of variable-length values).
class Component {
 public:
  // Checks the value against the protocol's kind (size, UTF-8, peer id...).
  static Result<Component, MultiaddrError> make(Protocol p, Bytes value);
  static Component ip4(std::array<std::uint8_t, 4> address);
  static Component ip6(std::array<std::uint8_t, 16> address);
  static Component tcp(std::uint16_t port);
  static Component udp(std::uint16_t port);
  static Component p2p(const PeerId& id);
  static Component p2p_circuit() { return Component(Protocol::P2pCircuit, {}); }
  static Component quic_v1() { return Component(Protocol::QuicV1, {}); }

  Protocol protocol() const { return protocol_; }
  std::uint32_t code() const { return static_cast<std::uint32_t>(protocol_); }
  std::string_view name() const;
  ValueKind kind() const;
  const Bytes& value() const { return value_; }
  // The value's text form ("" for protocols without a value).
  std::string value_text() const;
  // tcp/udp/dccp/sctp only.
  std::optional<std::uint16_t> port() const;
  // p2p only.
  std::optional<PeerId> peer_id() const;

  friend bool operator==(const Component&, const Component&) = default;

 private:
  friend class Multiaddr;
  Component(Protocol p, Bytes value) : protocol_(p), value_(std::move(value)) {}
  Protocol protocol_;
  Bytes value_;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  static Result<Multiaddr, MultiaddrError> parse(std::string_view text);
  static Result<Multiaddr, MultiaddrError> from_bytes(BytesView bytes);

  std::string to_string() const;
  Bytes to_bytes() const;

  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  bool has(Protocol p) const { return find(p) != nullptr; }
  // The first component of protocol `p`, or null.
  const Component* find(Protocol p) const;
  // The peer id of the last component when it is p2p.
  std::optional<PeerId> peer_id() const;
  // The address without its last component when that is p2p.
  Multiaddr without_peer() const;

  Multiaddr& push(Component c) {
    components_.push_back(std::move(c));
    return *this;
  }
  Multiaddr with(Component c) const {
    Multiaddr m = *this;
    m.push(std::move(c));
    return m;
  }

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<Component> components_;
};

}  // namespace libp2p
