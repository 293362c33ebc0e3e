// A yamux substream of the libp2p transport as the codec's `ByteStream`:
// the end of the peer's data reads as 0 bytes, and the transport's error
// of the last failed operation stays available, so that the exchange can
// tell a closed connection from a reset stream.
//
// Used on the substream's executor only, by one exchange at a time.
#pragma once

#include <memory>
#include <utility>

#include "libp2p/src/transport/yamux.h"
#include "protocol/src/p2p/byte_stream.h"

namespace zarnu_protocol::p2p {

class Substream final : public ByteStream {
 public:
  explicit Substream(std::shared_ptr<libp2p::yamux::Stream> stream) : stream_(std::move(stream)) {}

  libp2p::yamux::Stream& stream() { return *stream_; }
  const boost::system::error_code& last_error() const { return last_error_; }

  boost::asio::awaitable<zarnu_common::Result<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> into) override {
    auto n = co_await stream_->read_some(into);
    if (n) co_return *n;
    if (n.error() == boost::asio::error::eof) co_return std::size_t{0};
    last_error_ = n.error();
    co_return zarnu_common::Err(std::error_code(n.error()));
  }

  boost::asio::awaitable<zarnu_common::Status<std::error_code>> write_all(
      std::span<const std::uint8_t> bytes) override {
    if (auto ec = co_await stream_->write(bytes)) {
      last_error_ = ec;
      co_return zarnu_common::Err(std::error_code(ec));
    }
    co_return zarnu_common::Unit{};
  }

  boost::asio::awaitable<zarnu_common::Status<std::error_code>> close_write() override {
    if (auto ec = co_await stream_->close_write()) {
      last_error_ = ec;
      co_return zarnu_common::Err(std::error_code(ec));
    }
    co_return zarnu_common::Unit{};
  }

 private:
  std::shared_ptr<libp2p::yamux::Stream> stream_;
  boost::system::error_code last_error_;
};

}  // namespace zarnu_protocol::p2p
