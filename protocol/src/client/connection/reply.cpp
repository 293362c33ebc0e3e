/*
 * Pairs one answer with one waiter, whichever comes first, under the slot's lock. If the answer is
 * first, `deliver` stores it and `start` takes it at once; if the waiter is first, `start` parks
 * it and `deliver` hands it over. Handlers run outside the lock: they go into a `Resumptions`,
 * whose `run` defers them to their own executors.
 */
#include "protocol/src/client/connection/reply.h"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <iterator>

namespace zarnu_protocol::client::connection {

namespace asio = boost::asio;

void Reply::deliver(p2p::Response response, Resumptions& batch) {
  std::unique_lock guard(lock_);
  if (state_ != State::Open) return;
  if (!waiter_) {
    state_ = State::Answered;
    answer_ = std::move(response);
    return;
  }
  state_ = State::Over;
  hand_over(guard, {}, std::move(response), batch);
}

void Reply::refuse() {
  // Its destructor defers the resumption when this function returns, after `hand_over` has
  // released the lock.
  Resumptions alone;
  std::unique_lock guard(lock_);
  if (state_ != State::Open) return;
  state_ = State::Over;
  if (waiter_) hand_over(guard, asio::error::operation_aborted, {}, alone);
}

// The state stays Open, so a later `deliver` finds no waiter and just stores its answer. If the
// answer won the race, `waiter_` is already empty and nothing happens.
void Reply::cancel() {
  Resumptions alone;
  std::unique_lock guard(lock_);
  if (waiter_) hand_over(guard, asio::error::operation_aborted, {}, alone);
}

void Reply::hand_over(std::unique_lock<std::mutex>& guard, boost::system::error_code ec, p2p::Response response,
                      Resumptions& batch) {
  auto waiter = std::move(waiter_);
  auto executor = std::move(executor_);
  guard.unlock();
  batch.add(std::move(waiter), std::move(executor), ec, std::move(response));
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
  // Holds for a slot already Over, such as one refused before the wait began: the caller gets the
  // abort with an empty response.
  boost::system::error_code ec = asio::error::operation_aborted;
  p2p::Response response;
  if (state_ == State::Answered) {
    ec = {};
    response = std::move(answer_);
    state_ = State::Over;
  }
  guard.unlock();
  Resumptions alone;
  alone.add(std::move(waiter), std::move(executor), ec, std::move(response));
}

void Resumptions::add(Reply::Waiter waiter, asio::any_io_executor executor, boost::system::error_code ec,
                      p2p::Response response) {
  // Waiters on executors A, B, A make two groups: A with the first and third, in that order, and B
  // with the second.
  auto group = std::ranges::find(groups_, executor, &Group::executor);
  if (group == groups_.end()) {
    groups_.push_back({std::move(executor), {}});
    group = std::prev(groups_.end());
  }
  group->waiters.push_back({std::move(waiter), ec, std::move(response)});
}

void Resumptions::run() {
  auto groups = std::move(groups_);
  groups_.clear();
  // The deferred function holds the callers' executor busy until it ran.
  for (auto& group : groups) {
    asio::defer(group.executor, [waiters = std::move(group.waiters)]() mutable {
      for (auto& one : waiters) std::move(one.waiter)(one.ec, std::move(one.response));
    });
  }
}

}  // namespace zarnu_protocol::client::connection
