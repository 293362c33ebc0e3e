// How a sender-key job runs: its whole body, mutex wait included, on one
// thread of the blocking pool under a local executor, while the caller's
// coroutine waits for the result without holding any sender-key lock. The
// cryptography and the SQLite calls are synchronous, and so no runtime
// worker is ever held by them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "common/src/block_on.h"
#include "common/src/blocking_pool.h"
#include "protocol/src/client/error.h"
#include "protocol/src/client/sender_keys/cipher.h"

namespace zarnu_protocol::client::sender_keys {

// `make` returns the job's awaitable Result. A job that cannot run to its
// end (out of memory, a thread that cannot start) fails like the library
// would, with the reason.
template <typename Make, typename R = typename std::invoke_result_t<Make&>::value_type>
boost::asio::awaitable<R> run_job(Make make) {
  auto job = [make = std::move(make)]() mutable -> R {
    try {
      return zarnu_common::block_on(std::move(make));
    } catch (const std::exception& e) {
      return zarnu_common::Err(error::Error(LibraryError{0, std::string("job failed: ") + e.what()}));
    }
  };
  try {
    co_return co_await zarnu_common::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return zarnu_common::Err(error::Error(LibraryError{0, std::string("job failed: ") + e.what()}));
  }
}

}  // namespace zarnu_protocol::client::sender_keys
