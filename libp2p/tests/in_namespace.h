// Driving coroutines on a thread inside a network namespace
// (tests/support/netns.h): run one and wait for its value, or wait a
// bounded time for the next event of one kind.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "tests/support/netns.h"

namespace libp2p::testing {

// Runs the coroutine `task` on `thread` and waits for its value.
template <typename F>
auto run(zarnu::testing::NamespaceThread& thread, F task) {
  return boost::asio::co_spawn(thread.context(), std::move(task), boost::asio::use_future).get();
}

// The value of the awaitable that `source` makes, if it comes within
// `timeout`.
template <typename T, typename Source>
std::optional<T> within(zarnu::testing::NamespaceThread& thread, Source source, std::chrono::milliseconds timeout) {
  return run(thread, [&]() -> boost::asio::awaitable<std::optional<T>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(thread.context(), timeout);
    auto next = co_await (source() || timer.async_wait(boost::asio::use_awaitable));
    if (next.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(next));
  });
}

// The next event of kind E among those that `source` yields (an awaitable
// of the event variant V) within `timeout`; others are skipped.
template <typename E, typename V, typename Source>
std::optional<E> next_of(zarnu::testing::NamespaceThread& thread, Source source, std::chrono::milliseconds timeout) {
  return run(thread, [&]() -> boost::asio::awaitable<std::optional<E>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(thread.context(), timeout);
    for (;;) {
      // Wrapped, so that `||` does not flatten the event variant.
      auto wrapped = [&]() -> boost::asio::awaitable<std::optional<V>> { co_return co_await source(); };
      auto next = co_await (wrapped() || timer.async_wait(boost::asio::use_awaitable));
      if (next.index() == 1) co_return std::nullopt;
      auto& event = std::get<0>(next);
      if (!event) co_return std::nullopt;
      if (auto* wanted = std::get_if<E>(&*event)) co_return std::move(*wanted);
    }
  });
}

}  // namespace libp2p::testing
