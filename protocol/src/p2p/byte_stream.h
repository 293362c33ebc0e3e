// What one exchange of the request-response protocol runs over: an
// ordered, reliable byte stream whose sending half can be closed on its own
// while the other direction stays open. The transport's substreams
// implement it; `AsioByteStream` adapts any Boost.Asio stream socket (TCP,
// local sockets) and `MemoryStream` (memory_stream.h) serves tests.
//
// One coroutine uses a stream at a time. Errors come back as values; a
// stream never throws across the await.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

#include "common/src/result.h"

namespace zarnu_protocol::p2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `into` (which is not empty) and says how
  // many; 0 means the other side closed its sending half: nothing more
  // will come.
  virtual boost::asio::awaitable<zarnu_common::Result<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> into) = 0;

  // Writes every byte of `bytes`.
  virtual boost::asio::awaitable<zarnu_common::Status<std::error_code>> write_all(
      std::span<const std::uint8_t> bytes) = 0;

  // Flushes what was written and closes the sending half.
  virtual boost::asio::awaitable<zarnu_common::Status<std::error_code>> close_write() = 0;
};

// A ByteStream over a Boost.Asio stream socket that it owns.
template <typename Socket>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(Socket socket) : socket_(std::move(socket)) {}

  Socket& socket() { return socket_; }

  boost::asio::awaitable<zarnu_common::Result<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> into) override {
    auto [error, n] = co_await socket_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::eof) co_return std::size_t{0};
    if (error) co_return zarnu_common::Err(std::error_code(error));
    co_return n;
  }

  boost::asio::awaitable<zarnu_common::Status<std::error_code>> write_all(
      std::span<const std::uint8_t> bytes) override {
    auto [error, n] = co_await boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (error) co_return zarnu_common::Err(std::error_code(error));
    co_return zarnu_common::Unit{};
  }

  // A socket sends what it was given at once; closing the sending half is
  // the flush.
  boost::asio::awaitable<zarnu_common::Status<std::error_code>> close_write() override {
    boost::system::error_code error;
    socket_.shutdown(Socket::shutdown_send, error);
    if (error) co_return zarnu_common::Err(std::error_code(error));
    co_return zarnu_common::Unit{};
  }

 private:
  Socket socket_;
};

}  // namespace zarnu_protocol::p2p
