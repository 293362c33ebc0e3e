/*
 * Agrees on a protocol name by exchanging short text lines, each with a varint length in front and
 * a newline at the end. One side proposes names in order of preference and the other echoes the
 * one it accepts or refuses it, after both have sent the header line. The two sides share one
 * reader, which repeatedly runs the pure decoder over what it has and fetches only the bytes still
 * needed. Nothing after the agreed line is consumed, so the chosen protocol can start on the same
 * stream.
 */
#include "libp2p/src/transport/multistream.h"

#include <array>

#include "libp2p/src/transport/errors.h"
#include "libp2p/src/varint.h"

namespace libp2p::multistream {

using transport::Awaitable;
using transport::Errc;
using transport::error_code;
using transport::IoResult;

void encode(std::string_view text, Bytes& out) {
  // The length counts the newline: "ls" becomes the byte 3, the two letters and '\n', four bytes
  // in all.
  varint::encode(text.size() + 1, out);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

Bytes encode(std::string_view text) {
  Bytes out;
  encode(text, out);
  return out;
}

// Has three outcomes: an empty optional means that more bytes are needed, an error means that more
// bytes cannot help, and a value holds the text without its newline plus the number of bytes used,
// prefix included.
IoResult<std::optional<Decoded>> decode(BytesView in) {
  // The prefix of a message up to kMaxMessage fits in two bytes.
  std::uint64_t length = 0;
  std::size_t prefix = 0;
  for (;; ++prefix) {
    if (prefix == in.size()) return std::optional<Decoded>{};
    if (prefix == 2) return Err(make_error_code(Errc::message_too_large));
    length |= static_cast<std::uint64_t>(in[prefix] & 0x7f) << (7 * prefix);
    if ((in[prefix] & 0x80) == 0) {
      // A last byte of zero adds nothing to the value, so 0x83 0x00 would be a second spelling of
      // 3. Only the shortest form is accepted.
      if (prefix > 0 && in[prefix] == 0) return Err(make_error_code(Errc::protocol_violation));
      ++prefix;
      break;
    }
  }
  if (length > kMaxMessage) return Err(make_error_code(Errc::message_too_large));
  // Even an empty text has its newline, so the smallest valid length is 1; this also keeps
  // `body.back()` below from reading an empty span.
  if (length == 0) return Err(make_error_code(Errc::protocol_violation));
  if (in.size() - prefix < length) return std::optional<Decoded>{};
  auto body = in.subspan(prefix, length);
  if (body.back() != '\n') return Err(make_error_code(Errc::protocol_violation));
  return std::optional<Decoded>{Decoded{std::string(body.begin(), body.end() - 1), prefix + length}};
}

Awaitable<IoResult<std::string>> read_message(transport::ByteStream& stream) {
  // Byte by byte up to the end of the prefix, so that nothing beyond this
  // message is taken from the stream.
  std::array<std::uint8_t, 2 + kMaxMessage> buffer{};
  std::size_t have = 0;
  for (;;) {
    auto done = decode(BytesView(buffer.data(), have));
    if (!done) co_return Err(done.error());
    if (*done) co_return std::move((*done)->text);
    std::size_t want = 1;
    // The last byte held is always a prefix byte here, because once the body is in, `decode`
    // returns a text or an error. It has also checked the length against kMaxMessage by now, so
    // the body fits in the buffer.
    if (have > 0 && (buffer[have - 1] & 0x80) == 0) {
      // Prefix complete: the body in one read.
      std::size_t length = buffer[0] & 0x7f;
      // For 0x85 0x01 this gives 5 + (1 << 7) = 133 body bytes.
      if (have == 2) length |= static_cast<std::size_t>(buffer[1]) << 7;
      want = length;
    }
    auto ec = co_await transport::read_exact(stream, std::span(buffer.data() + have, want));
    if (ec) co_return Err(ec);
    have += want;
  }
}

Awaitable<IoResult<std::string>> select(transport::ByteStream& stream, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return Err(make_error_code(Errc::protocol_not_supported));
  Bytes out;
  encode(kProtocolId, out);
  // The first proposal travels with the header instead of waiting for the peer's, which saves a
  // round trip when it is accepted.
  encode(protocols[0], out);
  if (auto ec = co_await stream.write(out)) co_return Err(ec);
  auto header = co_await read_message(stream);
  if (!header) co_return Err(header.error());
  if (*header != kProtocolId) co_return Err(make_error_code(Errc::protocol_violation));
  for (std::size_t i = 0;; ++i) {
    auto answer = co_await read_message(stream);
    if (!answer) co_return Err(answer.error());
    if (*answer == protocols[i]) co_return std::move(*answer);
    if (*answer != kNa) co_return Err(make_error_code(Errc::protocol_violation));
    // Checked before the next proposal is sent, so `i + 1` stays in range. Each refusal leads to
    // one new proposal, which keeps answer `i` matched to `protocols[i]`.
    if (i + 1 == protocols.size()) co_return Err(make_error_code(Errc::protocol_not_supported));
    if (auto ec = co_await stream.write(encode(protocols[i + 1]))) co_return Err(ec);
  }
}

Awaitable<IoResult<std::string>> negotiate(transport::ByteStream& stream,
                                           std::function<bool(std::string_view)> supported) {
  // Our header goes out before the peer's is read, so neither side waits for the other to speak
  // first.
  if (auto ec = co_await stream.write(encode(kProtocolId))) co_return Err(ec);
  auto header = co_await read_message(stream);
  if (!header) co_return Err(header.error());
  if (*header != kProtocolId) co_return Err(make_error_code(Errc::protocol_violation));
  // Each message uses up a round, repeated headers and refused names included, so a peer cannot
  // keep the negotiation going with endless proposals.
  for (int round = 0; round < kMaxProposals; ++round) {
    auto proposal = co_await read_message(stream);
    if (!proposal) co_return Err(proposal.error());
    if (*proposal == kProtocolId) continue;  // a repeated header needs no answer
    // "ls" and the refusal word are never offered to `supported`, even if it would accept them;
    // both are answered with a refusal like an unknown name.
    if (*proposal != "ls" && *proposal != kNa && supported(*proposal)) {
      if (auto ec = co_await stream.write(encode(*proposal))) co_return Err(ec);
      co_return std::move(*proposal);
    }
    if (auto ec = co_await stream.write(encode(kNa))) co_return Err(ec);
  }
  co_return Err(make_error_code(Errc::protocol_violation));
}

}  // namespace libp2p::multistream
