/*
 * Converts what a peer says about itself between `Info` and length-prefixed protobuf, and moves it
 * over a stream. `write` sends one encoded message and closes the sending side; `read` takes
 * messages until that close, passing each through `decode` and folding it into one `Info`. `merge`
 * replaces lists, whereas `read` has to append them, so it handles the lists itself and leaves
 * only the single fields to `merge`. Nothing is shared between calls.
 */
#include "libp2p/src/identify/identify.h"

#include <array>
#include <boost/asio/error.hpp>
#include <utility>

#include "libp2p/proto/identify.pb.h"
#include "libp2p/src/messages/protobuf.h"
#include "libp2p/src/transport/errors.h"
#include "libp2p/src/varint.h"

namespace libp2p::identify {
namespace {

using transport::Awaitable;
using transport::Errc;
using transport::error_code;
using transport::IoResult;

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The length prefix of the next message: nothing at the clean end of the
// stream, message_too_large above the limit. Byte by byte, so that nothing
// past the prefix is taken.
Awaitable<IoResult<std::optional<std::size_t>>> read_length(transport::ByteStream& stream) {
  std::array<std::uint8_t, varint::kMaxBytes> prefix{};
  for (std::size_t have = 0; have < prefix.size(); ++have) {
    auto n = co_await stream.read_some(std::span(prefix.data() + have, 1));
    if (!n) {
      // Only an end before the first prefix byte is clean; one in the middle of a prefix is passed
      // on as an error.
      if (n.error() == boost::asio::error::eof && have == 0) co_return std::optional<std::size_t>();
      co_return Err(n.error());
    }
    // A set high bit means more bytes follow. Length 300 arrives as 0xAC 0x02: the first byte
    // loops on, the second has the bit clear, and the two decode together.
    if ((prefix[have] & 0x80) != 0) continue;
    auto decoded = varint::decode(BytesView(prefix.data(), have + 1));
    if (!decoded) co_return Err(make_error_code(Errc::protocol_violation));
    // Checked here because the caller allocates a buffer of this size before any of the body has
    // come.
    if (decoded->value > kMaxMessageSize) co_return Err(make_error_code(Errc::message_too_large));
    co_return std::optional<std::size_t>(static_cast<std::size_t>(decoded->value));
  }
  // Every byte the prefix may have was read and each one asked for another.
  co_return Err(make_error_code(Errc::protocol_violation));
}

void append(std::vector<Multiaddr>& to, std::vector<Multiaddr> more) {
  for (auto& a : more) to.push_back(std::move(a));
}

}  // namespace

Bytes encode(const Info& info) {
  pb::identify::Identify message;
  // Absent fields stay unset on the wire, so the receiver can tell them from empty ones.
  if (info.public_key) message.set_public_key(to_string(info.public_key->encode()));
  for (const auto& a : info.listen_addrs) message.add_listen_addrs(to_string(a.to_bytes()));
  for (const auto& p : info.protocols) message.add_protocols(p);
  if (info.observed_addr) message.set_observed_addr(to_string(info.observed_addr->to_bytes()));
  if (info.protocol_version) message.set_protocol_version(*info.protocol_version);
  if (info.agent_version) message.set_agent_version(*info.agent_version);
  return pb::encode_length_prefixed(message);
}

IoResult<Info> decode(BytesView bytes) {
  auto message = pb::decode<pb::identify::Identify>(bytes);
  if (!message) return Err(make_error_code(Errc::protocol_violation));
  Info info;
  if (message->has_public_key()) {
    auto key = PublicKey::decode(to_bytes(message->public_key()));
    if (!key) return Err(make_error_code(Errc::protocol_violation));
    info.public_key = std::move(*key);
  }
  for (const auto& raw : message->listen_addrs()) {
    if (auto a = Multiaddr::from_bytes(to_bytes(raw))) info.listen_addrs.push_back(std::move(*a));
  }
  for (const auto& p : message->protocols()) info.protocols.push_back(p);
  if (message->has_observed_addr()) {
    // An observed address that does not parse leaves the field absent, so `merge` then keeps the
    // earlier value. A bad key, by contrast, rejects the whole message.
    if (auto a = Multiaddr::from_bytes(to_bytes(message->observed_addr()))) info.observed_addr = std::move(*a);
  }
  if (message->has_protocol_version()) info.protocol_version = message->protocol_version();
  if (message->has_agent_version()) info.agent_version = message->agent_version();
  return info;
}

void merge(Info& base, Info update) {
  if (update.public_key) base.public_key = std::move(update.public_key);
  // An empty list looks the same as one that was not sent, so an update can replace a list but
  // cannot empty it.
  if (!update.listen_addrs.empty()) base.listen_addrs = std::move(update.listen_addrs);
  if (!update.protocols.empty()) base.protocols = std::move(update.protocols);
  if (update.observed_addr) base.observed_addr = std::move(update.observed_addr);
  if (update.protocol_version) base.protocol_version = std::move(update.protocol_version);
  if (update.agent_version) base.agent_version = std::move(update.agent_version);
}

Awaitable<IoResult<Info>> read(transport::ByteStream& stream) {
  Info info;
  for (int count = 0;; ++count) {
    auto length = co_await read_length(stream);
    if (!length) co_return Err(length.error());
    // A stream that ends without any message gives an empty `Info`, not an error.
    if (!*length) co_return info;
    // Tested after the next prefix is read, so ten messages and then the end succeed, while an
    // eleventh is refused before its body is read.
    if (count == kMaxMessages) co_return Err(make_error_code(Errc::message_too_large));
    Bytes body(**length);
    if (auto ec = co_await transport::read_exact(stream, body)) co_return Err(ec);
    auto part = decode(body);
    if (!part) co_return Err(part.error());
    // Within one answer a sender may split its lists across messages.
    auto addrs = std::move(part->listen_addrs);
    auto protocols = std::move(part->protocols);
    // A moved-from vector has no guaranteed content. Clearing both makes sure `merge` sees empty
    // lists and keeps those gathered from earlier messages.
    part->listen_addrs.clear();
    part->protocols.clear();
    merge(info, std::move(*part));
    // The totals are tested before anything is appended: with 100 addresses held, 28 more fit the
    // limit of 128 and 29 fail the whole read.
    if (info.listen_addrs.size() + addrs.size() > kMaxListenAddrs ||
        info.protocols.size() + protocols.size() > kMaxProtocols) {
      co_return Err(make_error_code(Errc::message_too_large));
    }
    append(info.listen_addrs, std::move(addrs));
    for (auto& p : protocols) info.protocols.push_back(std::move(p));
  }
}

Awaitable<error_code> write(transport::ByteStream& stream, const Info& info) {
  if (auto ec = co_await stream.write(encode(info))) co_return ec;
  // `read` on the other side loops until the end of the stream, so without this close it would go
  // on waiting for another message.
  co_return co_await stream.close_write();
}

// True also when no key was sent, so a match alone does not show that the peer named its key.
bool matches(const Info& info, const PeerId& peer) { return !info.public_key || peer.matches(*info.public_key); }

std::string debug_form(const Info& info) {
  std::string out = "Info { protocol_version: ";
  out += info.protocol_version ? "\"" + *info.protocol_version + "\"" : "None";
  out += ", agent_version: ";
  out += info.agent_version ? "\"" + *info.agent_version + "\"" : "None";
  out += ", public_key: ";
  // The key is shown as the peer id derived from it, which can be compared with ids elsewhere in a
  // log.
  out += info.public_key ? PeerId::from_public_key(*info.public_key).to_base58() : "None";
  out += ", listen_addrs: [";
  for (std::size_t i = 0; i < info.listen_addrs.size(); ++i) {
    if (i > 0) out += ", ";
    out += info.listen_addrs[i].to_string();
  }
  out += "], protocols: [";
  for (std::size_t i = 0; i < info.protocols.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + info.protocols[i] + "\"";
  }
  out += "], observed_addr: ";
  out += info.observed_addr ? info.observed_addr->to_string() : "None";
  out += " }";
  return out;
}

}  // namespace libp2p::identify
