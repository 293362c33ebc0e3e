#include "protocol/src/p2p/codec.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace zarnu_protocol::p2p {
namespace {

namespace asio = boost::asio;
using zarnu_common::Err;
using zarnu_common::Result;
using zarnu_common::Status;
using zarnu_common::Unit;

constexpr int kMaxLengthBytes = 10;
// How far the body buffer runs ahead of the bytes received.
constexpr std::size_t kGrowth = 64 * 1024;

CodecError unexpected_eof() { return {CodecError::Kind::UnexpectedEof, "unexpected end of file", {}, {}}; }

CodecError invalid_data(std::string text) { return {CodecError::Kind::InvalidData, std::move(text), {}, {}}; }

CodecError too_large(std::uint64_t size) {
  return invalid_data("Received data size (" + std::to_string(size) + " bytes) exceeds maximum (" +
                      std::to_string(kMaxMessageSize) + " bytes)");
}

CodecError stream_fault(std::error_code error) { return {CodecError::Kind::Stream, error.message(), {}, error}; }

// The length prefix. libp2p::varint decodes whole buffers of at most nine
// minimal bytes; a frame's length is read from the stream one byte at a
// time, may take a tenth byte, and a non-minimal end only means "read on",
// so it is accumulated here.
asio::awaitable<Result<std::uint64_t, CodecError>> read_length(ByteStream& stream) {
  std::uint64_t length = 0;
  bool padded = false;  // a multi-byte length ended in a zero byte
  for (int i = 0; i < kMaxLengthBytes; ++i) {
    std::uint8_t byte = 0;
    auto n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
    if (!n.ok()) co_return Err(stream_fault(n.error()));
    if (*n == 0) {
      if (i == 0) co_return std::uint64_t{0};
      co_return Err(unexpected_eof());
    }
    length |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) != 0) continue;
    if (byte == 0 && i > 0) padded = true;
    if (!padded) co_return length;
  }
  co_return Err(invalid_data("overflow in variable-length integer"));
}

template <typename M>
asio::awaitable<Result<M, CodecError>> read_message(ByteStream& stream) {
  auto length = co_await read_length(stream);
  if (!length.ok()) co_return Err(std::move(length).error());
  if (*length > kMaxMessageSize) co_return Err(too_large(*length));

  // The buffer grows with what arrives, not with what the length claims: a
  // peer that names a full-size message and sends nothing more holds
  // little of our memory.
  const auto total = static_cast<std::size_t>(*length);
  Bytes body;
  std::size_t filled = 0;
  while (filled < total) {
    body.resize(std::min(total, filled + kGrowth));
    auto n = co_await stream.read_some(std::span<std::uint8_t>(body).subspan(filled));
    if (!n.ok()) co_return Err(stream_fault(n.error()));
    if (*n == 0) co_return Err(unexpected_eof());
    filled += *n;
  }

  auto message = libp2p::pb::decode<M>(body);
  if (!message.ok()) {
    CodecError error = invalid_data(message.error().message());
    error.decode = std::move(message).error();
    co_return Err(std::move(error));
  }
  co_return std::move(*message);
}

asio::awaitable<Status<CodecError>> write_message(ByteStream& stream, const google::protobuf::MessageLite& message) {
  auto frame = encode_frame(message);
  if (!frame.ok()) co_return Err(std::move(frame).error());
  auto written = co_await stream.write_all(*frame);
  if (!written.ok()) co_return Err(stream_fault(written.error()));
  auto closed = co_await stream.close_write();
  if (!closed.ok()) co_return Err(stream_fault(closed.error()));
  co_return Unit{};
}

}  // namespace

Result<Bytes, CodecError> encode_frame(const google::protobuf::MessageLite& message) {
  const std::size_t size = message.ByteSizeLong();
  if (size > kMaxMessageSize) return Err(too_large(size));
  return libp2p::pb::encode_length_prefixed(message);
}

asio::awaitable<Result<Request, CodecError>> Codec::read_request(ByteStream& stream) const {
  return read_message<Request>(stream);
}

asio::awaitable<Result<Response, CodecError>> Codec::read_response(ByteStream& stream) const {
  return read_message<Response>(stream);
}

asio::awaitable<Status<CodecError>> Codec::write_request(ByteStream& stream, const Request& request) const {
  return write_message(stream, request);
}

asio::awaitable<Status<CodecError>> Codec::write_response(ByteStream& stream, const Response& response) const {
  return write_message(stream, response);
}

}  // namespace zarnu_protocol::p2p
