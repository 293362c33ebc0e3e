/*
 * Runs one io_context on a set of threads: the work guard keeps each run() from returning while
 * idle, until the destructor drops it, stops the context and joins the threads.
 */
#include "common/src/runtime.h"

namespace zarnu_common {

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  work_.emplace(context_.get_executor());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

}  // namespace zarnu_common
