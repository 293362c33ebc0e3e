// The byte-stream seam of the transport stack. Each layer (a TCP socket, a
// Noise channel, a yamux stream) is a `ByteStream`, so that
// multistream-select runs unchanged over any of them.
//
// Contract: a stream belongs to one executor (a strand or a one-thread
// io_context) and is used only from coroutines running there. At most one
// read and one write may be pending at a time. No member throws; failures
// come back as error codes (`boost::asio::error::eof` at the end of the
// peer's data).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "libp2p/src/bytes.h"

namespace libp2p::transport {

using error_code = boost::system::error_code;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;
template <typename T>
using IoResult = Result<T, error_code>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;
  // At least one byte into `out` (which must not be empty), or an error.
  virtual Awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // All of `data`, or an error.
  virtual Awaitable<error_code> write(BytesView data) = 0;
  // All of `parts` in order, as if concatenated. Layers that frame their
  // writes override it to pack small parts together.
  virtual Awaitable<error_code> write_many(std::span<const BytesView> parts);
  // Ends our direction; the peer reads the end of data after what was sent.
  virtual Awaitable<error_code> close_write() = 0;
  // Ends both directions at once; pending and later operations fail.
  virtual void abort() = 0;
};

// Fills `out` completely, or fails (eof when the stream ends first).
Awaitable<error_code> read_exact(ByteStream& stream, std::span<std::uint8_t> out);

// A TCP connection with a read buffer, so that the small reads of the
// negotiations cost no system call each.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  boost::asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  Awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  Awaitable<error_code> write(BytesView data) override;
  Awaitable<error_code> write_many(std::span<const BytesView> parts) override;
  Awaitable<error_code> close_write() override;
  void abort() override;

 private:
  boost::asio::ip::tcp::socket socket_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace libp2p::transport
