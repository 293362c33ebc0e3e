// A ByteStream in memory for tests and fuzzing of what runs over the
// transport: reads serve a fixed input in pieces of at most `piece` bytes,
// then report the end of the stream (or a fault, when one is set); writes
// are collected. Nothing suspends, so a coroutine over it runs straight
// through on whatever executor drives it (`run_to_end` below). Not
// thread-safe.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "protocol/src/p2p/byte_stream.h"

namespace zarnu_protocol::p2p {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> input, std::size_t piece = std::numeric_limits<std::size_t>::max())
      : input_(std::move(input)), piece_(std::max<std::size_t>(piece, 1)) {}

  // Instead of the end of the stream, reads past the input fail with `error`
  // (a reset substream).
  void fail_reads_at_end(std::error_code error) { read_fault_ = error; }
  // Every write and close fails with `error`.
  void fail_writes(std::error_code error) { write_fault_ = error; }

  // How many input bytes the reader has taken.
  std::size_t consumed() const { return consumed_; }
  const std::vector<std::uint8_t>& written() const { return written_; }
  bool write_closed() const { return write_closed_; }

  boost::asio::awaitable<zarnu_common::Result<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({into.size(), piece_, input_.size() - consumed_});
    if (n == 0 && read_fault_) co_return zarnu_common::Err(*read_fault_);
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(consumed_), n, into.begin());
    consumed_ += n;
    co_return n;
  }

  boost::asio::awaitable<zarnu_common::Status<std::error_code>> write_all(
      std::span<const std::uint8_t> bytes) override {
    if (write_fault_) co_return zarnu_common::Err(*write_fault_);
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    co_return zarnu_common::Unit{};
  }

  boost::asio::awaitable<zarnu_common::Status<std::error_code>> close_write() override {
    if (write_fault_) co_return zarnu_common::Err(*write_fault_);
    write_closed_ = true;
    co_return zarnu_common::Unit{};
  }

 private:
  std::vector<std::uint8_t> input_;
  std::size_t piece_;
  std::size_t consumed_ = 0;
  std::optional<std::error_code> read_fault_;
  std::optional<std::error_code> write_fault_;
  std::vector<std::uint8_t> written_;
  bool write_closed_ = false;
};

namespace detail {
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on an io_context of its own until it ends and returns its
// value: for tests and fuzzing, where nothing else needs the thread.
template <typename T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  // The value travels as an optional: co_spawn wants a default value for
  // the case that the task throws.
  auto result = boost::asio::co_spawn(io, detail::as_optional(std::move(task)), boost::asio::use_future);
  io.run();
  return std::move(*result.get());
}

}  // namespace zarnu_protocol::p2p
