// Our side of the transport tests: a TcpTransport on an io_context thread
// of its own that serves "/echo/1.0.0" (every byte back, then its own
// close) on every connection it accepts, and lets the test run
// coroutines there and wait for them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "libp2p/src/transport/tcp_transport.h"

namespace libp2p::testing {

inline constexpr std::string_view kEcho = "/echo/1.0.0";

// Echoes one stream until the peer closes its side.
inline transport::Awaitable<void> echo_stream(std::shared_ptr<transport::Connection> connection,
                                              std::shared_ptr<yamux::Stream> stream) {
  auto supported = [](std::string_view p) { return p == kEcho; };
  auto agreed = co_await connection->negotiate_inbound(*stream, supported);
  if (!agreed) co_return;
  std::vector<std::uint8_t> buffer(32 * 1024);
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    if (!n) break;
    if (co_await stream->write(BytesView(buffer.data(), *n))) co_return;
  }
  co_await stream->close_write();
}

inline transport::Awaitable<void> serve_echo(std::shared_ptr<transport::Connection> connection) {
  for (;;) {
    auto stream = co_await connection->accept_stream();
    if (!stream) co_return;
    boost::asio::co_spawn(connection->get_executor(), echo_stream(connection, std::move(*stream)),
                          boost::asio::detached);
  }
}

class EchoPeer {
 public:
  explicit EchoPeer(transport::TransportConfig config = {})
      : work_(context_.get_executor()),
        transport_(transport::TcpTransport::create(context_.get_executor(), Ed25519PrivateKey::generate(), config)),
        thread_([this] { context_.run(); }) {}
  // Runs `task` on the transport's thread and waits for its value.
  template <typename F>
  auto call(F task) {
    return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
  }

  ~EchoPeer() {
    call([this]() -> transport::Awaitable<bool> {
      transport_->close();
      for (auto& c : connections_) c->close();
      connections_.clear();
      co_return true;
    });
    work_.reset();
    context_.stop();
    thread_.join();
  }

  // Listens on 127.0.0.1 and serves every connection; returns the address
  // with our peer id.
  Multiaddr listen() {
    return call([this]() -> transport::Awaitable<Multiaddr> {
      auto bound = transport_->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
      EXPECT_TRUE(bound) << bound.error().message();
      boost::asio::co_spawn(context_, accept_loop(), boost::asio::detached);
      co_return bound.value().with(Component::p2p(transport_->peer_id()));
    });
  }

  // The connections accepted so far, once there are at least `count`;
  // use them only inside `call`.
  std::vector<std::shared_ptr<transport::Connection>> connections(std::size_t count = 0) {
    return call([this, count]() -> transport::Awaitable<std::vector<std::shared_ptr<transport::Connection>>> {
      while (connections_.size() < count) co_await accepted_notifier_.wait();
      co_return connections_;
    });
  }

  // The peers of the connections accepted so far.
  std::vector<PeerId> accepted() {
    return call([this]() -> transport::Awaitable<std::vector<PeerId>> {
      std::vector<PeerId> peers;
      for (auto& c : connections_) peers.push_back(c->remote_peer());
      co_return peers;
    });
  }

  const std::shared_ptr<transport::TcpTransport>& transport() { return transport_; }
  boost::asio::io_context& context() { return context_; }

 private:
  transport::Awaitable<void> accept_loop() {
    for (;;) {
      auto connection = co_await transport_->accept();
      if (!connection) co_return;
      connections_.push_back(*connection);
      accepted_notifier_.notify();
      boost::asio::co_spawn(context_, serve_echo(*connection), boost::asio::detached);
    }
  }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<transport::TcpTransport> transport_;
  std::vector<std::shared_ptr<transport::Connection>> connections_;
  transport::Notifier accepted_notifier_{context_.get_executor()};
  std::thread thread_;
};

// Sends `data` on a new echo stream of `connection`, half-closes and reads
// everything back; "ok" or what went wrong.
inline transport::Awaitable<std::string> echo_over(std::shared_ptr<transport::Connection> connection, Bytes data) {
  auto opened = co_await connection->open_stream(std::string(kEcho));
  if (!opened) co_return "open: " + opened.error().message();
  auto stream = opened->stream;
  auto writer = [](std::shared_ptr<yamux::Stream> s, Bytes d) -> transport::Awaitable<void> {
    co_await s->write(d);
    co_await s->close_write();
  };
  boost::asio::co_spawn(connection->get_executor(), writer(stream, data), boost::asio::detached);
  Bytes back;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    if (!n) {
      if (n.error() != boost::asio::error::eof) co_return "read: " + n.error().message();
      break;
    }
    back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (back != data) {
    co_return "echo of " + std::to_string(data.size()) + " bytes came back as " + std::to_string(back.size());
  }
  co_return "ok";
}

inline Bytes pattern(std::size_t size, int seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * seed + seed);
  return bytes;
}

// `count` echo exchanges at once on one connection, exchange i with
// `size + i` bytes; "ok" or the first thing that went wrong.
inline transport::Awaitable<std::string> echo_many(std::shared_ptr<transport::Connection> connection, std::size_t size,
                                                   int count) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> results;
  transport::Notifier notifier(executor);
  for (int i = 0; i < count; ++i) {
    boost::asio::co_spawn(executor, echo_over(connection, pattern(size + i, i + 1)),
                          [&](std::exception_ptr, std::string result) {
                            results.push_back(std::move(result));
                            notifier.notify();
                          });
  }
  while (results.size() < static_cast<std::size_t>(count)) co_await notifier.wait();
  for (auto& r : results) {
    if (r != "ok") co_return r;
  }
  co_return "ok";
}

}  // namespace libp2p::testing
