// `Codec` frames the "/zarnu/0.1.0" protocol on a substream: the requesting
// side writes one `Request` and closes its sending half, the answering side
// writes one `Response` and closes. Every exchange has a substream of its
// own; there is never a second request on one substream.
//
// A frame is the message's length as an unsigned varint, then the message
// (messages.h); nothing before, nothing after. Both directions accept and
// send messages of at most kMaxMessageSize bytes: a larger length fails the
// read before its body is read, and a larger message fails the write before
// anything is written, so neither side waits for bytes that never come.
//
// Reading, byte by byte for the length so that nothing past the frame is
// taken from the stream:
// - a stream that ends before the first length byte holds a message of
//   length 0 (a Request or Response without `content`);
// - a stream that ends inside the length or the message fails with
//   UnexpectedEof;
// - a length that has not ended within ten bytes fails with "overflow in
//   variable-length integer"; a zero byte ending a multi-byte length does
//   not end it (that form is not minimal), so such a length reads on until
//   that failure;
// - bytes that do not decode fail with InvalidData carrying the decode
//   error.
// Writing encodes, writes the frame in one piece and closes the sending
// half; stream faults come back unchanged and nothing is retried.
//
// `Codec` holds no state: any number of exchanges, each on its own
// substream, run at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/src/result.h"
#include "protocol/src/p2p/byte_stream.h"
#include "protocol/src/p2p/messages.h"

namespace zarnu_protocol::p2p {

inline constexpr std::string_view kProtocolName = "/zarnu/0.1.0";

// Large enough for a Push of five events with their permissions and for a
// PassList of the passes a share collects; small enough that a peer cannot
// make us hold much.
inline constexpr std::size_t kMaxMessageSize = 1024 * 1024;

struct CodecError {
  enum class Kind {
    UnexpectedEof,  // the stream ended inside a frame
    InvalidData,    // oversize, overlong length, or bytes that do not decode
    Stream,         // the stream itself failed (reset, closed connection)
  };
  Kind kind;
  std::string text;
  // The protobuf fault behind an InvalidData of bytes that do not decode.
  std::optional<DecodeError> decode;
  // The stream's own fault behind Kind::Stream.
  std::error_code stream;

  const std::string& message() const { return text; }
};

// The frame of a message: length prefix and encoding in one buffer, or
// InvalidData when the message is larger than kMaxMessageSize.
zarnu_common::Result<Bytes, CodecError> encode_frame(const google::protobuf::MessageLite& message);

class Codec {
 public:
  boost::asio::awaitable<zarnu_common::Result<Request, CodecError>> read_request(ByteStream& stream) const;
  boost::asio::awaitable<zarnu_common::Result<Response, CodecError>> read_response(ByteStream& stream) const;
  boost::asio::awaitable<zarnu_common::Status<CodecError>> write_request(ByteStream& stream,
                                                                         const Request& request) const;
  boost::asio::awaitable<zarnu_common::Status<CodecError>> write_response(ByteStream& stream,
                                                                          const Response& response) const;
};

}  // namespace zarnu_protocol::p2p
