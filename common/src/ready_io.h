// Sends and receives that the socket can serve at once, served in place.
//
// An asynchronous send that the socket's buffer takes whole, or a receive
// of bytes already there, still completes through the runtime: its handler
// is posted, and the runtime's scheduler wakes an idle worker for what it
// posted (even a continuation's handler, once it is queued behind the
// reactor). On a virtual machine every such wake traps to the hypervisor,
// and a large transfer is made of such steps. These try the socket first
// and wait through the runtime only when it would block; a stream
// whose socket was never allowed to (allow_in_place) always waits.
//
// So that one busy transfer cannot keep its worker from the other work
// queued there, a worker serves at most kReadyBudget steps in place in a
// row; the next one goes through the runtime.
//
//   auto [ec, n] = co_await write_whole(stream, buffers);
//   auto [ec, n] = co_await read_some(stream, buffer);
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cstddef>
#include <tuple>

#include "common/src/continuation.h"
#include "common/src/transfer_whole.h"

namespace zarnu_common {

inline constexpr int kReadyBudget = 32;

namespace ready_detail {

// Whether this worker may serve one more step in place; counts it.
inline bool take_budget() {
  thread_local int left = kReadyBudget;
  if (left == 0) {
    left = kReadyBudget;
    return false;
  }
  --left;
  return true;
}

// The socket under a stream: a Beast stream's, or the socket itself.
template <typename Stream>
auto& socket_of(Stream& stream) {
  auto& lowest = boost::beast::get_lowest_layer(stream);
  if constexpr (requires { lowest.socket(); }) {
    return lowest.socket();
  } else {
    return lowest;
  }
}

}  // namespace ready_detail

// Lets sends and receives on `stream` be served in place from now on:
// puts its socket in non-blocking mode, which only the socket's own
// (synchronous) send and receive heed. Call it once, before the stream is
// shared between coroutines. False when the mode cannot be set; the
// stream then waits through the runtime as before.
template <typename Stream>
bool allow_in_place(Stream& stream) {
  boost::system::error_code ec;
  ready_detail::socket_of(stream).non_blocking(true, ec);
  return !ec;
}

// Whether a send or receive on `stream` may be tried in place now: it was
// allowed, and this worker has budget left. Counts the step.
template <typename Stream>
bool try_in_place(Stream& stream) {
  return ready_detail::socket_of(stream).non_blocking() && ready_detail::take_budget();
}

// The error of a send or receive tried in place that found the socket not
// ready: wait through the runtime instead.
inline bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// No one to tell of a write's progress.
struct NoProgress {
  void operator()() const {}
};

// Writes all of `buffers`: what the socket takes now in place, the rest
// through the stream's own asynchronous write (its timeouts included),
// calling `progress()` whenever a send has moved some of it. The error and
// the bytes written, as asio::async_write reports them.

template <typename Stream, typename Buffers, typename Progress = NoProgress>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_whole(Stream& stream,
                                                                                       const Buffers& buffers,
                                                                                       Progress progress = {}) {
  std::size_t total = boost::asio::buffer_size(buffers);
  std::size_t done = 0;
  if (total > 0 && try_in_place(stream)) {
    boost::system::error_code ec;
    done = ready_detail::socket_of(stream).write_some(buffers, ec);
    if (ec && !would_block(ec)) co_return std::tuple{ec, done};
    if (ec) done = 0;
    if (done == total) co_return std::tuple{ec, done};
    if (done > 0) progress();
  }
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(done);
  auto [ec, n] = co_await boost::asio::async_write(stream, rest, TransferWholeTelling<Progress>{progress},
                                                   continuing(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return std::tuple{ec, done + n};
}

// Reads what is there into `buffers`: in place when there is something,
// else through the stream's own asynchronous read. The end of the stream
// comes as asio::error::eof, as from async_read_some.
template <typename Stream, typename Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(Stream& stream,
                                                                                     const Buffers& buffers) {
  if (try_in_place(stream)) {
    boost::system::error_code ec;
    const std::size_t n = ready_detail::socket_of(stream).read_some(buffers, ec);
    if (!would_block(ec)) co_return std::tuple{ec, n};
  }
  co_return co_await stream.async_read_some(buffers, continuing(boost::asio::as_tuple(boost::asio::use_awaitable)));
}

}  // namespace zarnu_common
