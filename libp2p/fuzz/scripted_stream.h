// A ByteStream whose peer is a fuzz input: reads hand out the input in
// pieces whose sizes the input does not control (so every split point gets
// tried across runs), writes go nowhere, and the end of the input is the
// end of the stream.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstring>

#include "libp2p/src/transport/byte_stream.h"

namespace libp2p::fuzzing {

class ScriptedStream final : public transport::ByteStream {
 public:
  ScriptedStream(boost::asio::io_context& context, BytesView input)
      : executor_(context.get_executor()), input_(input) {}

  // The most bytes one read was ready to take: what the reader had set
  // aside for them at once.
  std::size_t largest_read() const { return largest_read_; }

  boost::asio::any_io_executor get_executor() override { return executor_; }
  transport::Awaitable<transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    largest_read_ = std::max(largest_read_, out.size());
    if (aborted_) co_return Err(make_error_code(boost::asio::error::operation_aborted));
    if (input_.empty()) co_return Err(make_error_code(boost::asio::error::eof));
    // Odd piece sizes, so that frames straddle reads.
    std::size_t n = std::min({out.size(), input_.size(), std::size_t{1} + (reads_++ * 7) % 23});
    std::memcpy(out.data(), input_.data(), n);
    input_ = input_.subspan(n);
    co_return n;
  }
  transport::Awaitable<transport::error_code> write(BytesView data) override {
    written_ += data.size();
    co_return aborted_ ? make_error_code(boost::asio::error::operation_aborted) : transport::error_code{};
  }
  transport::Awaitable<transport::error_code> close_write() override { co_return transport::error_code{}; }
  void abort() override { aborted_ = true; }

 private:
  boost::asio::any_io_executor executor_;
  BytesView input_;
  std::size_t reads_ = 0;
  std::size_t largest_read_ = 0;
  std::size_t written_ = 0;
  bool aborted_ = false;
};

}  // namespace libp2p::fuzzing
