#include "common/src/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zarnu_common {

struct BlockingPool::State {
  static constexpr auto kIdleTimeout = std::chrono::seconds(10);

  mutable std::mutex lock;
  std::condition_variable wake;
  std::deque<std::unique_ptr<Job>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;

  // Each thread holds the state alive, so that the pool outlives the
  // static that points to it during process exit.
  static void work(std::shared_ptr<State> self) {
    std::unique_lock guard(self->lock);
    while (true) {
      if (self->jobs.empty()) {
        ++self->idle;
        const bool woken = self->wake.wait_for(guard, kIdleTimeout, [&] { return !self->jobs.empty(); });
        --self->idle;
        if (!woken) {
          --self->threads;
          return;
        }
      }
      auto job = std::move(self->jobs.front());
      self->jobs.pop_front();
      guard.unlock();
      job->run();
      job.reset();
      guard.lock();
    }
  }
};

BlockingPool::BlockingPool() : state_(std::make_shared<State>()) {}

BlockingPool& BlockingPool::instance() {
  static BlockingPool pool;
  return pool;
}

void BlockingPool::post(std::unique_ptr<Job> job) {
  std::unique_lock guard(state_->lock);
  state_->jobs.push_back(std::move(job));
  // Queued jobs beyond the idle threads each get a thread of their own.
  const bool grow = state_->jobs.size() > state_->idle;
  if (grow) ++state_->threads;
  guard.unlock();
  state_->wake.notify_one();
  if (grow) std::thread(State::work, state_).detach();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

}  // namespace zarnu_common
