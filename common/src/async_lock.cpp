#include "common/src/async_lock.h"

namespace zarnu_common {

namespace asio = boost::asio;

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

std::deque<std::unique_ptr<AsyncRwLock::Waiter>> AsyncRwLock::State::admit() {
  std::deque<std::unique_ptr<Waiter>> granted;
  while (!queue.empty() && !writer) {
    if (queue.front()->write) {
      if (readers > 0) break;
      writer = true;
    } else {
      ++readers;
    }
    granted.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return granted;
}

void AsyncRwLock::Guard::release() {
  if (!state_) return;
  std::deque<std::unique_ptr<Waiter>> granted;
  {
    std::lock_guard guard(state_->lock);
    if (write_) {
      state_->writer = false;
    } else {
      --state_->readers;
    }
    granted = state_->admit();
  }
  for (auto& waiter : granted) waiter->grant();
  state_.reset();
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool write) {
  auto state = state_;
  {
    // A free lock (and nobody queued) is taken at once, without a round
    // trip through the executor.
    std::lock_guard guard(state->lock);
    if (state->queue.empty() && !state->writer && (!write || state->readers == 0)) {
      if (write) {
        state->writer = true;
      } else {
        ++state->readers;
      }
      co_return Guard(state, write);
    }
  }
  // A named initiation: g++ 12 destroys some temporaries of a co_await
  // expression twice, which a lambda holding a shared_ptr does not survive.
  auto initiation = [state, write](auto handler) {
    using Handler = decltype(handler);
    struct HandlerWaiter final : Waiter {
      explicit HandlerWaiter(Handler h)
          : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
      // The work guard travels with the handler and ends on the
      // waiter's own context, which may end as soon as it resumes.
      void grant() override {
        auto executor = work.get_executor();
        asio::post(executor,
                   [handler = std::move(handler), work = std::move(work)]() mutable { std::move(handler)(); });
      }
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    auto waiter = std::make_unique<HandlerWaiter>(std::move(handler));
    waiter->write = write;
    std::deque<std::unique_ptr<Waiter>> granted;
    {
      std::lock_guard guard(state->lock);
      state->queue.push_back(std::move(waiter));
      granted = state->admit();
    }
    for (auto& w : granted) w->grant();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
  co_return Guard(state, write);
}

}  // namespace zarnu_common
