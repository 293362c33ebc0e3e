/*
 * Runs the message exchange that agrees on a hole punch, and sifts the addresses it yields. One
 * side calls `initiate`, which goes from CONNECT to SYNC in one coroutine. The other calls
 * `read_connect` and then `answer_connect` on the same stream, in that order, since each takes the
 * next message as it comes. No state is kept between calls and no time limit is set here, so the
 * caller must bound the wait.
 */
#include "libp2p/src/dcutr/messages.h"

#include <algorithm>

#include "libp2p/src/transport/framing.h"

namespace libp2p::dcutr {

using transport::Awaitable;
using Clock = std::chrono::steady_clock;

namespace {

std::string text(BytesView b) { return std::string(b.begin(), b.end()); }

// "CONNECT: stream reset" and the like.
std::string failed(std::string_view what, const transport::error_code& ec) {
  return std::string(what) + ": " + ec.message();
}

Awaitable<Outcome<HolePunch>> read_of_type(transport::ByteStream& stream, HolePunch::Type type) {
  const std::string_view what = type == HolePunch::CONNECT ? "CONNECT" : "SYNC";
  auto message = co_await transport::read_message<HolePunch>(stream, kMaxMessageSize);
  if (!message) co_return Err(failed(what, message.error()));
  // A well-formed message of the wrong type ends the exchange; it is not skipped in the hope of a
  // later match.
  if (message->type() != type) co_return Err(std::string(what) + ": another message came");
  co_return std::move(*message);
}

Awaitable<zarnu_common::Status<std::string>> write(transport::ByteStream& stream, const HolePunch& message) {
  auto ec = co_await transport::write_message(stream, message);
  if (ec) co_return Err(failed(message.type() == HolePunch::CONNECT ? "CONNECT" : "SYNC", ec));
  co_return zarnu_common::Unit{};
}

bool is_tcp(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.size() < 2 || parts[1].protocol() != Protocol::Tcp) return false;
  switch (parts[0].protocol()) {
    case Protocol::Ip4:
    case Protocol::Ip6:
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6: break;
    default: return false;
  }
  return parts.size() == 2 || (parts.size() == 3 && parts[2].protocol() == Protocol::P2p);
}

}  // namespace

HolePunch connect_message(std::span<const Multiaddr> addresses) {
  HolePunch message;
  message.set_type(HolePunch::CONNECT);
  for (const auto& a : addresses) {
    if (!a.has(Protocol::P2pCircuit)) message.add_obs_addrs(text(a.to_bytes()));
  }
  return message;
}

HolePunch sync_message() {
  HolePunch message;
  message.set_type(HolePunch::SYNC);
  return message;
}

std::vector<Multiaddr> dial_addresses(const HolePunch& connect, const PeerId& peer) {
  std::vector<Multiaddr> out;
  for (const auto& raw : connect.obs_addrs()) {
    // Counts accepted addresses only, so entries that are skipped below do not use up places.
    if (out.size() >= kMaxDialAddresses) break;
    auto address = Multiaddr::from_bytes(as_bytes(raw));
    if (!address || !is_tcp(*address)) continue;
    if (auto named = address->peer_id(); named && *named != peer) continue;
    // The peer id goes before the comparison, so that an address listed both with and without it
    // is dialled once.
    auto plain = address->without_peer();
    if (std::ranges::find(out, plain) == out.end()) out.push_back(std::move(plain));
  }
  return out;
}

Awaitable<Outcome<Agreed>> initiate(transport::ByteStream& stream, std::span<const Multiaddr> own) {
  const auto connect = connect_message(own);
  const auto start = Clock::now();
  auto sent = co_await write(stream, connect);
  if (!sent) co_return Err(std::move(sent).error());
  auto reply = co_await read_of_type(stream, HolePunch::CONNECT);
  if (!reply) co_return Err(std::move(reply).error());
  // Read before SYNC is written, so the time spent sending SYNC does not lengthen the measured
  // round trip.
  const auto rtt = Clock::now() - start;
  const auto sync = sync_message();
  auto synced = co_await write(stream, sync);
  if (!synced) co_return Err(std::move(synced).error());
  co_return Agreed{std::move(*reply), rtt};
}

Awaitable<Outcome<HolePunch>> read_connect(transport::ByteStream& stream) {
  co_return co_await read_of_type(stream, HolePunch::CONNECT);
}

Awaitable<zarnu_common::Status<std::string>> answer_connect(transport::ByteStream& stream,
                                                            std::span<const Multiaddr> own) {
  const auto connect = connect_message(own);
  auto sent = co_await write(stream, connect);
  if (!sent) co_return sent;
  // Success means SYNC has arrived, which is the caller's signal to dial.
  auto sync = co_await read_of_type(stream, HolePunch::SYNC);
  if (!sync) co_return Err(std::move(sync).error());
  co_return zarnu_common::Unit{};
}

}  // namespace libp2p::dcutr
