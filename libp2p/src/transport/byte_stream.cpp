/*
 * Carries bytes over a TCP socket, and adds two helpers that need only the stream interface: a
 * write that joins its parts and a read that loops until its span is full. Small socket reads pass
 * through one private buffer, which is refilled only once it has been drained, so one system call
 * can serve many of them. Writes are not buffered: they finish when the socket has taken the whole
 * input or failed.
 */
#include "libp2p/src/transport/byte_stream.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <vector>

namespace libp2p::transport {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {
// Large enough to take several Noise frames in one system call.
constexpr std::size_t kTcpReadBuffer = 256 * 1024;
}  // namespace

Awaitable<error_code> ByteStream::write_many(std::span<const BytesView> parts) {
  Bytes joined;
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  joined.reserve(total);
  for (auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
  co_return co_await write(joined);
}

Awaitable<error_code> read_exact(ByteStream& stream, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // One read may return less than asked, so the loop continues from what is already filled. On an
  // error the bytes read so far stay in `out` but their count is lost; an empty `out` succeeds
  // without reading.
  while (done < out.size()) {
    auto n = co_await stream.read_some(out.subspan(done));
    if (!n) co_return n.error();
    done += *n;
  }
  co_return error_code{};
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

Awaitable<IoResult<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> out) {
  if (begin_ == end_) {
    // Reset before the socket read, so that a failed read leaves the buffer empty rather than
    // offering old bytes again.
    begin_ = end_ = 0;
    // A large read goes straight to the caller's buffer.
    if (out.size() >= kTcpReadBuffer / 2) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kNoThrow);
      if (ec) co_return Err(ec);
      co_return n;
    }
    if (buffer_.empty()) buffer_.resize(kTcpReadBuffer);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), kNoThrow);
    if (ec) co_return Err(ec);
    end_ = n;
  }
  // Buffered bytes are returned without waiting for more: with 10 held, a request for 4 leaves 6,
  // and a request for 100 gets just the 10.
  std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  co_return n;
}

Awaitable<error_code> TcpStream::write(BytesView data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kNoThrow);
  (void)n;
  co_return ec;
}

Awaitable<error_code> TcpStream::write_many(std::span<const BytesView> parts) {
  // Only pointers and sizes are gathered here, so the memory behind `parts` must stay valid until
  // the write completes.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(parts.size());
  for (auto part : parts) buffers.emplace_back(part.data(), part.size());
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kNoThrow);
  (void)n;
  co_return ec;
}

Awaitable<error_code> TcpStream::close_write() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void TcpStream::abort() {
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace libp2p::transport
