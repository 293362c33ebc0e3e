#include "protocol/src/client/connection/reply.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>

namespace zarnu_protocol::client::connection {

namespace asio = boost::asio;

void Reply::deliver(p2p::Response response) {
  std::unique_lock guard(lock_);
  if (state_ != State::Open) return;
  if (!waiter_) {
    state_ = State::Answered;
    answer_ = std::move(response);
    return;
  }
  state_ = State::Over;
  hand_over(guard, {}, std::move(response));
}

void Reply::refuse() {
  std::unique_lock guard(lock_);
  if (state_ != State::Open) return;
  state_ = State::Over;
  if (waiter_) hand_over(guard, asio::error::operation_aborted, {});
}

void Reply::cancel() {
  std::unique_lock guard(lock_);
  if (waiter_) hand_over(guard, asio::error::operation_aborted, {});
}

void Reply::hand_over(std::unique_lock<std::mutex>& guard, boost::system::error_code ec, p2p::Response response) {
  auto waiter = std::move(waiter_);
  auto executor = std::move(executor_);
  guard.unlock();
  complete(std::move(waiter), std::move(executor), ec, std::move(response));
}

void Reply::start(Waiter waiter, asio::any_io_executor executor) {
  std::unique_lock guard(lock_);
  if (state_ == State::Open) {
    // Swapped in: this Boost's move assignment of the handler wraps it in
    // another, endlessly.
    waiter_.swap(waiter);
    executor_ = std::move(executor);
    return;
  }
  boost::system::error_code ec = asio::error::operation_aborted;
  p2p::Response response;
  if (state_ == State::Answered) {
    ec = {};
    response = std::move(answer_);
    state_ = State::Over;
  }
  guard.unlock();
  complete(std::move(waiter), std::move(executor), ec, std::move(response));
}

namespace {

// The waiter's resumption. Move-only: a copy of the type-erased handler
// would wrap it in another.
struct Resumption {
  Reply::Waiter waiter;
  boost::system::error_code ec;
  p2p::Response response;

  Resumption(Reply::Waiter w, boost::system::error_code e, p2p::Response r)
      : waiter(std::move(w)), ec(e), response(std::move(r)) {}
  Resumption(Resumption&&) = default;
  Resumption(const Resumption&) = delete;
  void operator()() { std::move(waiter)(ec, std::move(response)); }
};

}  // namespace

void Reply::complete(Waiter waiter, asio::any_io_executor executor, boost::system::error_code ec,
                     p2p::Response response) {
  // The deferred function holds the caller's executor busy until it ran.
  asio::defer(executor, Resumption(std::move(waiter), ec, std::move(response)));
}

}  // namespace zarnu_protocol::client::connection
