// Events waiting for whoever drives a node: `push` never waits, `next`
// waits for the oldest, `poll` takes it if there is one. `next` may be
// raced (`||`) against a timer or another wait: it takes an event only if
// its wait was not cancelled meanwhile, so the loser of a race leaves the
// event queued instead of taking it with it into a discarded result.
// With a capacity, the oldest go first when nobody reads. `wait` returns
// once an event may be there, for a reader that follows several queues
// (the wake-up may be spurious, or another reader may take the event: it
// polls again). Such a reader may instead give every queue one `Bell` to
// ring on each push, and wait on that alone.
//
// Not thread-safe: owner and reader share one executor.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "libp2p/src/transport/notifier.h"

namespace libp2p::swarm {

// What the queues of one reader ring on every push. `wait` returns at once
// when a push came since the reader last found every queue empty
// (`quiet`), else at the next push.
class Bell {
 public:
  explicit Bell(const boost::asio::any_io_executor& executor) : notifier_(executor) {}

  void ring() {
    rung_ = true;
    notifier_.notify();
  }
  void quiet() { rung_ = false; }
  boost::asio::awaitable<void> wait() {
    if (!rung_) co_await notifier_.wait();
  }

 private:
  transport::Notifier notifier_;
  // Until the reader first looks, a queue may hold events already.
  bool rung_ = true;
};

template <typename T>
class EventQueue {
 public:
  explicit EventQueue(const boost::asio::any_io_executor& executor,
                      std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : notifier_(executor), capacity_(capacity) {}

  void push(T event) {
    events_.push_back(std::move(event));
    while (events_.size() > capacity_) events_.pop_front();
    notifier_.notify();
    if (bell_) bell_->ring();
  }

  // Rings `bell` too on every push from now on (one bell per queue).
  void set_bell(std::shared_ptr<Bell> bell) { bell_ = std::move(bell); }

  boost::asio::awaitable<T> next() {
    while (events_.empty()) co_await notifier_.wait();
    // Woken by the event while the winner of a race was cancelling it.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    T event = std::move(events_.front());
    events_.pop_front();
    co_return event;
  }

  boost::asio::awaitable<void> wait() {
    if (events_.empty()) co_await notifier_.wait();
  }

  std::optional<T> poll() {
    if (events_.empty()) return std::nullopt;
    T event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::deque<T> events_;
  transport::Notifier notifier_;
  std::shared_ptr<Bell> bell_;
  std::size_t capacity_;
};

}  // namespace libp2p::swarm
