// Asynchronous locks for coroutines on Boost.Asio: a readers-writer lock
// and a mutex. Waiting suspends the coroutine, never a thread.
//
// Both are FIFO-fair: a request waits while anyone is queued before it, so
// a stream of readers cannot starve a writer. A waiter resumes on its own
// executor. Guards release on destruction and are movable. Any thread may
// use them. A waiter that is abandoned keeps its place and releases at once
// when granted, so an abandoned wait never leaks the lock.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

namespace zarnu_common {

class AsyncRwLock {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)), write_(other.write_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        write_ = other.write_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();

   private:
    friend class AsyncRwLock;
    Guard(std::shared_ptr<State> state, bool write) : state_(std::move(state)), write_(write) {}
    std::shared_ptr<State> state_;
    bool write_ = false;
  };

  AsyncRwLock();

  boost::asio::awaitable<Guard> read() { return acquire(false); }
  boost::asio::awaitable<Guard> write() { return acquire(true); }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void grant() = 0;
    bool write = false;
  };

  struct State {
    std::mutex lock;
    std::size_t readers = 0;
    bool writer = false;
    std::deque<std::unique_ptr<Waiter>> queue;

    // Under `lock`: who may go now; their grants are run after unlocking.
    std::deque<std::unique_ptr<Waiter>> admit();
  };

  boost::asio::awaitable<Guard> acquire(bool write);

  std::shared_ptr<State> state_;
};

// A mutex is the lock's write side alone.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::Guard;
  boost::asio::awaitable<Guard> lock() { return lock_.write(); }

 private:
  AsyncRwLock lock_;
};

}  // namespace zarnu_common
