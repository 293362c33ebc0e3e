/*
 * Carries a byte stream in encrypted frames over another stream, after running the handshake that
 * yields the keys. handshake exchanges length-prefixed messages, checks the peer's identity
 * payload and returns two ciphers for a SecureChannel. Reading takes one whole frame into frame_,
 * decrypts it there and hands it out piece by piece; writing cuts the caller's data into frames
 * inside out_ and sends them with one raw write. Each direction's cipher counts its frames, so
 * frames must be processed in the order they were sent.
 */
#include "libp2p/src/transport/secure_channel.h"

#include <algorithm>
#include <cstring>

#include "libp2p/src/transport/errors.h"

namespace libp2p::noise {

using transport::Awaitable;
using transport::Errc;
using transport::error_code;
using transport::IoResult;

// Precondition: message is at most 65535 bytes, the most the big-endian prefix can express. A
// length of 300 is written as 01 2C.
Bytes frame(BytesView message) {
  Bytes out;
  out.reserve(2 + message.size());
  out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Awaitable<IoResult<Bytes>> read_frame(transport::ByteStream& stream) {
  std::array<std::uint8_t, 2> length{};
  if (auto ec = co_await transport::read_exact(stream, length)) co_return Err(ec);
  Bytes message((std::size_t{length[0]} << 8) | length[1]);
  if (auto ec = co_await transport::read_exact(stream, message)) co_return Err(ec);
  co_return message;
}

SecureChannel::SecureChannel(std::unique_ptr<transport::ByteStream> raw, CipherState send, CipherState receive)
    : raw_(std::move(raw)), send_(send), receive_(receive), frame_(kMaxFrame) {}

Awaitable<IoResult<std::size_t>> SecureChannel::read_some(std::span<std::uint8_t> out) {
  // Empty frames are legal; read on until one carries data.
  while (plain_begin_ == plain_end_) {
    std::array<std::uint8_t, 2> header{};
    if (auto ec = co_await transport::read_exact(*raw_, header)) co_return Err(ec);
    std::size_t length = (std::size_t{header[0]} << 8) | header[1];
    // A frame must at least hold its tag. A length of exactly 16 is an empty frame: both indexes
    // become 0 and the loop reads the next one.
    if (length < kTagSize) co_return Err(make_error_code(Errc::protocol_violation));
    // frame_ was sized to 65535 bytes at construction, the largest value the prefix can hold, so
    // it fits any frame without resizing.
    auto cipher = std::span(frame_.data(), length);
    if (auto ec = co_await transport::read_exact(*raw_, cipher)) co_return Err(ec);
    // On failure the indexes still mark the buffer as empty, so nothing that was not authenticated
    // is handed out.
    if (!receive_.decrypt({}, cipher, frame_.data())) co_return Err(make_error_code(Errc::decryption_failed));
    plain_begin_ = 0;
    plain_end_ = length - kTagSize;
  }
  // When out is smaller than the frame, the rest stays in frame_ and the next call returns it
  // without touching the raw stream.
  std::size_t n = std::min(out.size(), plain_end_ - plain_begin_);
  std::memcpy(out.data(), frame_.data() + plain_begin_, n);
  plain_begin_ += n;
  co_return n;
}

Awaitable<error_code> SecureChannel::write(BytesView data) {
  BytesView parts[] = {data};
  co_return co_await write_many(parts);
}

Awaitable<error_code> SecureChannel::write_many(std::span<const BytesView> parts) {
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  // Rounds up: with 65519 bytes of plaintext per frame, 65520 bytes need 2 frames and 65520 + 2 *
  // 18 = 65556 bytes of buffer. A total of 0 gives no frame.
  std::size_t frames = (total + kMaxPlaintext - 1) / kMaxPlaintext;
  out_.resize(total + frames * (2 + kTagSize));
  // Plaintext is copied into place frame by frame and encrypted there.
  std::size_t at = 0;
  std::size_t part = 0, offset = 0;
  std::size_t left = total;
  while (left > 0) {
    std::size_t chunk = std::min(left, kMaxPlaintext);
    // Points past the length prefix. It stays valid because out_ is not resized inside the loop.
    std::uint8_t* plain = out_.data() + at + 2;
    for (std::size_t filled = 0; filled < chunk;) {
      // A loop, not a single test, so that empty parts are skipped. It cannot run past the last
      // part, since filled < chunk means bytes are still left.
      while (offset == parts[part].size()) {
        ++part;
        offset = 0;
      }
      std::size_t n = std::min(chunk - filled, parts[part].size() - offset);
      std::memcpy(plain + filled, parts[part].data() + offset, n);
      filled += n;
      offset += n;
    }
    std::size_t length = chunk + kTagSize;
    out_[at] = static_cast<std::uint8_t>(length >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(length);
    // Returns before the raw write, so no frame of this call goes out.
    if (!send_.encrypt({}, BytesView(plain, chunk), plain)) co_return make_error_code(Errc::session_closed);
    at += 2 + length;
    left -= chunk;
  }
  co_return co_await raw_->write(BytesView(out_.data(), at));
}

Awaitable<error_code> SecureChannel::close_write() { co_return co_await raw_->close_write(); }

void SecureChannel::abort() { raw_->abort(); }

Awaitable<IoResult<Secured>> handshake(transport::ByteStream& raw, Role role, const Ed25519PrivateKey& identity,
                                       std::span<const std::string> muxers, const std::optional<PeerId>& expected,
                                       std::optional<DhKeyPair> static_key, std::optional<DhKeyPair> ephemeral) {
  Handshake state(role, static_key ? std::move(*static_key) : DhKeyPair::generate(), std::move(ephemeral));
  auto payload = make_payload(identity, state.local_static_public(), muxers);
  std::optional<RemoteIdentity> remote;
  // Needs the remote static key, so it may run only after the message carrying it: the second for
  // the initiator, the third for the responder. The peer id is compared only once the signature
  // has verified.
  auto check_remote = [&](BytesView remote_payload) -> error_code {
    auto verified = verify_payload(remote_payload, *state.remote_static());
    if (!verified) return verified.error();
    if (expected && verified->peer_id != *expected) return make_error_code(Errc::peer_id_mismatch);
    remote.emplace(std::move(*verified));
    return {};
  };
  auto send = [&](BytesView message_payload) -> Awaitable<error_code> {
    auto message = state.write_message(message_payload);
    if (!message) co_return message.error();
    co_return co_await raw.write(frame(*message));
  };
  auto receive = [&]() -> Awaitable<IoResult<Bytes>> {
    auto message = co_await read_frame(raw);
    if (!message) co_return Err(message.error());
    co_return state.read_message(*message);
  };

  if (role == Role::Initiator) {
    // The first message is not encrypted, so it carries no identity. The initiator sends its own
    // payload only after the responder's has passed the check.
    const BytesView no_payload;
    if (auto ec = co_await send(no_payload)) co_return Err(ec);
    auto theirs = co_await receive();
    if (!theirs) co_return Err(theirs.error());
    if (auto ec = check_remote(*theirs)) co_return Err(ec);
    if (auto ec = co_await send(payload)) co_return Err(ec);
  } else {
    // Only success matters here; the payload of the first message is ignored.
    auto first = co_await receive();
    if (!first) co_return Err(first.error());
    if (auto ec = co_await send(payload)) co_return Err(ec);
    auto theirs = co_await receive();
    if (!theirs) co_return Err(theirs.error());
    if (auto ec = check_remote(*theirs)) co_return Err(ec);
  }
  auto [send_cipher, receive_cipher] = state.split();
  // remote is set on both paths by now, as every failure has returned earlier.
  co_return Secured{send_cipher, receive_cipher, std::move(*remote)};
}

}  // namespace libp2p::noise
