// The daemon's process entry. It reads no arguments: it runs in the working
// directory that holds "config".
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <exception>
#include <memory>

#include "common/src/allocator.h"
#include "common/src/console.h"
#include "common/src/runtime.h"
#include "daemon/src/disclaimer.h"
#include "daemon/src/start_up.h"

int main(int /*argc*/, char** argv) {
  zarnu_common::start_with_huge_pages(argv);
  zarnu_common::keep_freed_buffers();
  // A closed standard output or peer must not kill the daemon; the write
  // that meets it fails instead.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<zarnu_common::Runtime> runtime;
  try {
    runtime = std::make_unique<zarnu_common::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  // Nothing has been written to stdio buffers: console lines go straight to
  // the descriptor, so _exit loses nothing and leaves the workers alone.
  if (!zarnu::disclaimer()) ::_exit(0);

  auto failure = boost::asio::co_spawn(runtime->executor(), zarnu::run(), boost::asio::use_future);
  const auto error = failure.get();
  zarnu_common::console::alarm(zarnu_common::console::Tag::Daemon, error.text);
  // A failed start is a failure to scripts and service managers.
  ::_exit(1);
}
