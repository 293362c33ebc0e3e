// The daemon's asynchronous runtime: one io_context served by one worker
// thread per logical processor. Tasks are coroutines spawned on it;
// blocking work goes to the BlockingPool, never to these workers.
//
// The io_context's scheduler wakes an idle worker whenever a worker takes
// a handler while more wait, and hands the reactor to a woken worker after
// each batch of completions. On a virtual machine where every wake traps
// to the hypervisor that costs network work dearly: with a concurrency
// hint of 1 (no such waking) the same 8 workers ran the keeper
// connection's request-response layer on a strand 3.5 times faster at 1
// request in flight and 5.5 times at 32 (connection_bench), while the
// files path measured alike, and the WebDAV server's GET and PUT ran
// 1.5-1.7 times faster (webdav_bench). The hint is not taken: commands
// still hold their own worker at times (every client store call runs on
// it, and so do a credential's proofs), and with the hint nobody else
// would take the queued handlers, the reactor or what that worker posted
// until it returns; nor would handlers that are ready run on more than one
// worker at once, unless a post from outside the runtime woke another. A
// scheduler that keeps a woken continuation on its worker and lets idle
// workers take over only what waits would keep all three. Meanwhile the
// file path sends and receives in place where the socket is ready
// (ready_io.h), which spares it many of those wakes; the hint still ran
// the WebDAV GET 1.3 times faster after that, and over h2c 1.6 times
// (webdav_bench). Workers that poll for handlers for a while after each
// one, instead of sleeping at once, so that a wake finds them awake, did
// not help: 50 us or 200 us of polling ran files add and get on 8 workers
// within 5% of sleeping at once, and the WebDAV GET and PUT 5-10% slower
// (two runs each); polling workers meet on the scheduler's lock instead.
// A reader's chunks fetched ahead and a writer's chunk writes run on
// single-threaded event loops instead (event_loops.h), work that never
// blocks and so can have that hint without its costs: the WebDAV GET ran
// twice as fast or more, the PUT nearly so (webdav_bench). Request
// handlers stay here, since they block at times.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace zarnu_common {

class Runtime {
 public:
  // Starts the workers at once; `threads` 0 means one per logical processor.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace zarnu_common
