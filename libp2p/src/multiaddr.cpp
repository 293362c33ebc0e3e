/*
 * Converts multiaddrs between their text form, their binary form and a list of components. One
 * protocol table drives every direction: it gives the name, the code and the kind of value, and
 * the kind decides how a value is parsed, checked, measured and printed. Parsing stops at the
 * first error and returns no partial address. Values are held in binary form, so different
 * spellings of the same value can end up as equal bytes and print alike.
 */
#include "libp2p/src/multiaddr.h"

#include "libp2p/src/base58.h"
#include "libp2p/src/multibase.h"
#include "libp2p/src/text_rules.h"
#include "libp2p/src/varint.h"

namespace libp2p {

namespace {

// The enum value of each protocol doubles as its binary code. A new row is enough for a protocol
// with an existing kind of value; a new kind also needs its cases in the switches on ValueKind
// below.
constexpr ProtocolInfo kProtocols[] = {
    {Protocol::Ip4, "ip4", ValueKind::Ip4},
    {Protocol::Tcp, "tcp", ValueKind::Port},
    {Protocol::Dccp, "dccp", ValueKind::Port},
    {Protocol::Ip6, "ip6", ValueKind::Ip6},
    {Protocol::Ip6zone, "ip6zone", ValueKind::Text},
    {Protocol::Ipcidr, "ipcidr", ValueKind::Byte},
    {Protocol::Dns, "dns", ValueKind::Text},
    {Protocol::Dns4, "dns4", ValueKind::Text},
    {Protocol::Dns6, "dns6", ValueKind::Text},
    {Protocol::Dnsaddr, "dnsaddr", ValueKind::Text},
    {Protocol::Sctp, "sctp", ValueKind::Port},
    {Protocol::Udp, "udp", ValueKind::Port},
    {Protocol::WebrtcDirect, "webrtc-direct", ValueKind::None},
    {Protocol::Webrtc, "webrtc", ValueKind::None},
    {Protocol::P2pCircuit, "p2p-circuit", ValueKind::None},
    {Protocol::Udt, "udt", ValueKind::None},
    {Protocol::Utp, "utp", ValueKind::None},
    {Protocol::P2p, "p2p", ValueKind::PeerId},
    {Protocol::Https, "https", ValueKind::None},
    {Protocol::Tls, "tls", ValueKind::None},
    {Protocol::Sni, "sni", ValueKind::Text},
    {Protocol::Noise, "noise", ValueKind::None},
    {Protocol::Quic, "quic", ValueKind::None},
    {Protocol::QuicV1, "quic-v1", ValueKind::None},
    {Protocol::Webtransport, "webtransport", ValueKind::None},
    {Protocol::Certhash, "certhash", ValueKind::Multihash},
    {Protocol::Ws, "ws", ValueKind::None},
    {Protocol::Wss, "wss", ValueKind::None},
    {Protocol::Http, "http", ValueKind::None},
};

const ProtocolInfo* by_code(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    if (static_cast<std::uint64_t>(p.protocol) == code) return &p;
  }
  return nullptr;
}

// "ipfs" is accepted as another name for "p2p". Since the component stores the protocol and not
// the name, it prints as "p2p".
const ProtocolInfo* by_name(std::string_view name) {
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

MultiaddrError failed(std::string detail) {
  return MultiaddrError{MultiaddrError::Kind::ParsingError, std::move(detail)};
}

// Zero means no value for None, but also stands for kinds whose size varies, so variable_length
// must be consulted to tell them apart.
std::size_t fixed_size(ValueKind k) {
  switch (k) {
    case ValueKind::Ip4: return 4;
    case ValueKind::Ip6: return 16;
    case ValueKind::Port: return 2;
    case ValueKind::Byte: return 1;
    default: return 0;
  }
}

// These kinds carry a length prefix in binary form. Reader and writer both ask here, which keeps
// them in agreement.
bool variable_length(ValueKind k) {
  return k == ValueKind::Text || k == ValueKind::PeerId || k == ValueKind::Multihash;
}

// Checks a binary value of a variable-length kind; the error's detail
// follows "failed to parse: ".
std::optional<MultiaddrError> check_value(const ProtocolInfo& info, BytesView value) {
  switch (info.kind) {
    case ValueKind::Text: {
      if (auto bad = detail::utf8_error(value)) return failed(*bad);
      if (value.empty()) return failed("empty value for " + std::string(info.name));
      for (std::uint8_t b : value) {
        // A slash separates pieces in the text form, so a binary value "a/b" would print as two
        // pieces and could not be parsed back.
        if (b == '/') return failed("'/' in value for " + std::string(info.name));
      }
      return std::nullopt;
    }
    case ValueKind::PeerId: {
      auto id = PeerId::from_bytes(value);
      if (!id) return failed(id.error().message());
      return std::nullopt;
    }
    case ValueKind::Multihash: {
      if (!Multihash::from_bytes(value)) return failed("invalid multihash");
      return std::nullopt;
    }
    default:
      // Matters for values given to Component::make, as from_bytes has already cut the value to
      // this size. A protocol without a value requires zero bytes.
      if (value.size() != fixed_size(info.kind)) return MultiaddrError{MultiaddrError::Kind::DataLessThanLen};
      return std::nullopt;
  }
}

// The value of `info` from its text piece.
Result<Bytes, MultiaddrError> value_from_text(const ProtocolInfo& info, std::string_view text) {
  switch (info.kind) {
    case ValueKind::None: return Bytes{};
    case ValueKind::Ip4: {
      auto a = detail::parse_ip4(text);
      if (!a) return Err(failed("invalid IPv4 address syntax"));
      return Bytes(a->begin(), a->end());
    }
    case ValueKind::Ip6: {
      auto a = detail::parse_ip6(text);
      if (!a) return Err(failed("invalid IPv6 address syntax"));
      return Bytes(a->begin(), a->end());
    }
    case ValueKind::Port: {
      auto n = detail::parse_unsigned(text, 0xffff);
      if (!n) return Err(failed(n.error()));
      // Ports are stored high byte first: 4001 is 0x0fa1 and becomes 0f a1.
      return Bytes{static_cast<std::uint8_t>(*n >> 8), static_cast<std::uint8_t>(*n & 0xff)};
    }
    case ValueKind::Byte: {
      auto n = detail::parse_unsigned(text, 0xff);
      if (!n) return Err(failed(n.error()));
      return Bytes{static_cast<std::uint8_t>(*n)};
    }
    case ValueKind::Text: {
      // The same checks as the binary form: non-empty UTF-8.
      Bytes value(text.begin(), text.end());
      if (auto bad = check_value(info, value)) return Err(std::move(*bad));
      return value;
    }
    case ValueKind::PeerId: {
      auto bytes = base58::decode_bounded(text, PeerId::kMaxTextLength);
      // Text over the bound is refused at once and is not tried as a CID.
      if (!bytes && bytes.error().kind == base58::Error::Kind::TooLong) return Err(failed(bytes.error().message()));
      if (bytes && PeerId::from_bytes(*bytes)) return std::move(bytes.value());
      // Not a Base58 peer id: perhaps its CIDv1 text form ("bafz...").
      if (!text.starts_with("1") && !text.starts_with("Qm")) {
        if (auto id = PeerId::parse(text)) return id->to_bytes();
      }
      if (!bytes) return Err(failed("Invalid base string"));
      // The bytes decoded as Base58 but were not a peer id, as tested above; the conversion is
      // repeated just to obtain its error.
      return Err(failed(PeerId::from_bytes(*bytes).error().message()));
    }
    case ValueKind::Multihash: {
      auto decoded = multibase::decode(text);
      if (!decoded) return Err(failed(decoded.error().message()));
      if (!Multihash::from_bytes(decoded->bytes)) return Err(failed("invalid multihash"));
      // Only the decoded bytes are kept, not the base they were written in; value_text prints them
      // as Base64Url whatever the input used.
      return std::move(decoded->bytes);
    }
  }
  return Err(MultiaddrError{MultiaddrError::Kind::InvalidMultiaddr});
}

}  // namespace

std::span<const ProtocolInfo> protocols() { return kProtocols; }

// Null for a value outside the table, which callers must rule out before using the result.
const ProtocolInfo* protocol_info(Protocol p) { return by_code(static_cast<std::uint64_t>(p)); }

// Which extra field is used depends on the kind: the unknown-code error prints the numeric id,
// while the others that give more use the detail text.
std::string MultiaddrError::message() const {
  switch (kind) {
    case Kind::DataLessThanLen: return "we have less data than indicated by length";
    case Kind::InvalidMultiaddr: return "invalid multiaddr";
    case Kind::InvalidProtocolString: return "invalid protocol string";
    case Kind::InvalidUvar: return "failed to decode unsigned varint: " + detail;
    case Kind::ParsingError: return "failed to parse: " + detail;
    case Kind::UnknownProtocolId: return "unknown protocol id: " + std::to_string(id);
    case Kind::UnknownProtocolString: return "unknown protocol string: " + detail;
  }
  return "invalid multiaddr";
}

// ---- Component ----

Result<Component, MultiaddrError> Component::make(Protocol p, Bytes value) {
  // Accepts an arbitrary protocol and raw bytes, so both are checked here. The typed makers below
  // skip this because their argument types already fix a valid length.
  const ProtocolInfo* info = protocol_info(p);
  if (!info) return Err(MultiaddrError{MultiaddrError::Kind::UnknownProtocolId, {}, static_cast<std::uint64_t>(p)});
  if (auto bad = check_value(*info, value)) return Err(std::move(*bad));
  return Component(p, std::move(value));
}

Component Component::ip4(std::array<std::uint8_t, 4> a) { return Component(Protocol::Ip4, Bytes(a.begin(), a.end())); }
Component Component::ip6(std::array<std::uint8_t, 16> a) { return Component(Protocol::Ip6, Bytes(a.begin(), a.end())); }
Component Component::tcp(std::uint16_t port) {
  return Component(Protocol::Tcp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)});
}
Component Component::udp(std::uint16_t port) {
  return Component(Protocol::Udp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)});
}
Component Component::p2p(const PeerId& id) { return Component(Protocol::P2p, id.to_bytes()); }

// Relies on the protocol having a row in the table, as the lookup result is used without a test.
// Code that builds components must therefore take the protocol from the table or check it first,
// as make does.
std::string_view Component::name() const { return protocol_info(protocol_)->name; }
ValueKind Component::kind() const { return protocol_info(protocol_)->kind; }

std::string Component::value_text() const {
  switch (kind()) {
    case ValueKind::None: return "";
    case ValueKind::Ip4: return detail::format_ip4(value_);
    case ValueKind::Ip6: return detail::format_ip6(value_);
    // The port is present here because the kind has just been matched.
    case ValueKind::Port: return std::to_string(*port());
    case ValueKind::Byte: return std::to_string(value_[0]);
    case ValueKind::Text: return std::string(value_.begin(), value_.end());
    case ValueKind::PeerId: return base58::encode(value_);
    case ValueKind::Multihash: return multibase::encode(multibase::Base::Base64Url, value_);
  }
  return "";
}

std::optional<std::uint16_t> Component::port() const {
  if (kind() != ValueKind::Port) return std::nullopt;
  // Reverses the byte split made on input: 0f a1 gives 15 * 256 + 161 = 4001.
  return static_cast<std::uint16_t>(value_[0] << 8 | value_[1]);
}

std::optional<PeerId> Component::peer_id() const {
  if (protocol_ != Protocol::P2p) return std::nullopt;
  auto id = PeerId::from_bytes(value_);
  if (!id) return std::nullopt;
  return std::move(id.value());
}

// ---- Multiaddr ----

Result<Multiaddr, MultiaddrError> Multiaddr::parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Cuts at every slash and keeps empty pieces: "/tcp/80" gives "", "tcp" and "80". The first
  // piece must be empty, which enforces the leading slash.
  while (true) {
    const std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!pieces[0].empty()) return Err(MultiaddrError{MultiaddrError::Kind::InvalidMultiaddr});
  std::vector<Component> components;
  // Empty text has only the first piece, so it parses to an address with no components. A trailing
  // slash leaves an empty piece that matches no protocol name and is refused.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const ProtocolInfo* info = by_name(pieces[i]);
    if (!info) return Err(MultiaddrError{MultiaddrError::Kind::UnknownProtocolString, std::string(pieces[i])});
    Bytes value;
    if (info->kind != ValueKind::None) {
      // Steps onto the value's piece, so the loop's own increment then reaches the next name.
      // "/tcp" alone runs out of pieces here.
      if (++i == pieces.size()) return Err(MultiaddrError{MultiaddrError::Kind::InvalidProtocolString});
      auto v = value_from_text(*info, pieces[i]);
      if (!v) return Err(std::move(v.error()));
      value = std::move(v.value());
    }
    components.push_back(Component(info->protocol, std::move(value)));
  }
  return Multiaddr(std::move(components));
}

Result<Multiaddr, MultiaddrError> Multiaddr::from_bytes(BytesView bytes) {
  std::vector<Component> components;
  // Each round consumes one component: code, length if the kind needs one, then value. The bytes
  // 06 0f a1 read as code 6 (tcp) with a two-byte value, port 4001.
  while (!bytes.empty()) {
    auto code = varint::decode(bytes);
    if (!code) return Err(MultiaddrError{MultiaddrError::Kind::InvalidUvar, varint::message(code.error())});
    bytes = bytes.subspan(code->length);
    const ProtocolInfo* info = by_code(code->value);
    if (!info) return Err(MultiaddrError{MultiaddrError::Kind::UnknownProtocolId, {}, code->value});
    std::size_t size = fixed_size(info->kind);
    if (variable_length(info->kind)) {
      auto len = varint::decode(bytes);
      if (!len) return Err(MultiaddrError{MultiaddrError::Kind::InvalidUvar, varint::message(len.error())});
      bytes = bytes.subspan(len->length);
      // Compares the full 64-bit length before it is narrowed to size_t, so a huge length cannot
      // shrink into a plausible one.
      if (len->value > bytes.size()) return Err(MultiaddrError{MultiaddrError::Kind::DataLessThanLen});
      size = static_cast<std::size_t>(len->value);
    }
    // Needed for the fixed-size kinds, whose size has not yet been compared with what is left;
    // first() requires that it fits.
    if (size > bytes.size()) return Err(MultiaddrError{MultiaddrError::Kind::DataLessThanLen});
    const BytesView value = bytes.first(size);
    // A well-framed value can still be wrong, such as text that is not UTF-8 or bytes that form no
    // peer id.
    if (auto bad = check_value(*info, value)) return Err(std::move(*bad));
    components.push_back(Component(info->protocol, Bytes(value.begin(), value.end())));
    bytes = bytes.subspan(size);
  }
  return Multiaddr(std::move(components));
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += c.name();
    if (c.kind() != ValueKind::None) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    varint::encode(c.code(), out);
    // Must follow the same rule as from_bytes: a prefix on a fixed-size value would be read as
    // part of the value.
    if (variable_length(c.kind())) varint::encode(c.value().size(), out);
    out.insert(out.end(), c.value().begin(), c.value().end());
  }
  return out;
}

// Returns the first match. The pointer refers into this address and lasts only as long as its
// components do.
const Component* Multiaddr::find(Protocol p) const {
  for (const auto& c : components_) {
    if (c.protocol() == p) return &c;
  }
  return nullptr;
}

// Looks at the last component alone. In "/p2p/A/p2p-circuit/p2p/B" the answer is B, whereas
// find(Protocol::P2p) would return A.
std::optional<PeerId> Multiaddr::peer_id() const {
  if (components_.empty()) return std::nullopt;
  return components_.back().peer_id();
}

// Drops at most one trailing peer id, so the relay example above keeps "/p2p/A/p2p-circuit". An
// address made of nothing but a peer id becomes empty, which callers may need to test for.
Multiaddr Multiaddr::without_peer() const {
  if (components_.empty() || components_.back().protocol() != Protocol::P2p) return *this;
  return Multiaddr(std::vector<Component>(components_.begin(), components_.end() - 1));
}

}  // namespace libp2p
