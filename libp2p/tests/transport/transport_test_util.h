// Helpers for the transport tests: running a coroutine to completion on a
// one-thread io_context, and a connected pair of loopback TCP streams.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "libp2p/src/transport/byte_stream.h"

namespace libp2p::testing {

// Runs `task` on `context` until it completes and returns its value. A
// task still running after `limit` fails the test instead of hanging it;
// the limit is far above a normal run, which a loaded machine running the
// sanitizer build can take many times over, and below the test's own
// time limit, so that the failure says what hung.
template <typename T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> task,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  auto keep = [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(context, keep(std::move(task), result), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  context.restart();
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) {
    context.run_one_for(std::chrono::milliseconds(100));
  }
  if (failure) std::rethrow_exception(failure);
  if (!done) {
    ADD_FAILURE() << "task did not finish in time";
    throw std::runtime_error("task did not finish in time");
  }
  return std::move(*result);
}

// Two ends of one loopback TCP connection.
inline std::pair<std::unique_ptr<transport::TcpStream>, std::unique_ptr<transport::TcpStream>> tcp_pair(
    boost::asio::io_context& context) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::make_unique<transport::TcpStream>(std::move(client)),
          std::make_unique<transport::TcpStream>(std::move(server))};
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace libp2p::testing
