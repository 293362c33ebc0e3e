#include "common/src/event_loops.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace zarnu_common {

namespace asio = boost::asio;

struct EventLoops::State {
  // A loop served by one thread needs no wake of an idle thread when a
  // handler becomes ready: the hint says so to the scheduler.
  static constexpr int kOneThread = 1;

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> turn{0};
};

EventLoops::EventLoops() : state_(new State) {
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    auto& loop = state_->loops.emplace_back(std::make_unique<asio::io_context>(State::kOneThread));
    state_->work.emplace_back(loop->get_executor());
    // The loops run until the process ends: a fetch on one may still be
    // on its way when everything else has been torn down.
    std::thread([context = loop.get()] { context->run(); }).detach();
  }
}

EventLoops& EventLoops::instance() {
  // Never destroyed: a loop's thread may still run while statics go.
  static EventLoops* loops = new EventLoops;
  return *loops;
}

asio::any_io_executor EventLoops::next() {
  const std::size_t at = state_->turn.fetch_add(1, std::memory_order_relaxed) % state_->loops.size();
  return state_->loops[at]->get_executor();
}

std::size_t EventLoops::size() const { return state_->loops.size(); }

}  // namespace zarnu_common
