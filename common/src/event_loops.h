// Single-threaded event loops for work that waits but never blocks: a
// chunk fetched ahead from the node and opened there, a chunk sealed and
// written to the node. Each loop is an io_context served by one thread,
// so that a step placed on one runs every wait of its chain (send the
// request, read the reply) on that thread.
//
// On the shared runtime every step that becomes ready may wake another
// worker, and on a virtual machine each wake traps to the hypervisor
// (common/src/runtime.h): a WebDAV GET then waited on wakes more than on
// its work. Here a ready step runs where its socket is watched.
//
// Nothing that can block goes here (no store call, no request handler):
// one blocked loop would hold up every step placed on it, and with them
// whoever waits for those steps, which may be a caller holding the files
// API's lock.
//
// One loop per logical processor, started on first use and kept for the
// life of the process, like the blocking pool. Safe to use from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace zarnu_common {

class EventLoops {
 public:
  static EventLoops& instance();

  // A loop's executor, taking the loops in turn.
  boost::asio::any_io_executor next();
  std::size_t size() const;

  struct State;

 private:
  EventLoops();
  State* state_;
};

}  // namespace zarnu_common
