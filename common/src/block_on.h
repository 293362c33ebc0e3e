// Drives one coroutine to its end on a local executor of the calling
// thread, blocking that thread meanwhile: for work on the blocking pool
// that awaits asynchronous locks, and for waits that must keep the
// caller's thread. Never call it on a runtime worker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zarnu_common {

namespace detail {

template <typename Make, typename T>
boost::asio::awaitable<void> drive_into(Make make, std::optional<T>* out) {
  out->emplace(co_await make());
}

template <typename Make>
boost::asio::awaitable<void> drive(Make make) {
  co_await make();
}

}  // namespace detail

// `make` returns the awaitable to drive; it is called on the local executor.
template <typename Make, typename T = typename std::invoke_result_t<Make&>::value_type>
T block_on(Make make) {
  boost::asio::io_context local;
  std::exception_ptr error;
  auto done = [&error](std::exception_ptr e) { error = e; };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(local, detail::drive(std::move(make)), done);
    local.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(local, detail::drive_into(std::move(make), &out), done);
    local.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace zarnu_common
