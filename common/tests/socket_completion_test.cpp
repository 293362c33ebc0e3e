#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "common/src/continuation.h"
#include "common/src/ready_io.h"
#include "common/src/runtime.h"
#include "common/src/transfer_whole.h"

namespace zarnu_common {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
const auto kContinuing = continuing(asio::as_tuple(asio::use_awaitable));

// Two ends of a loopback connection on the runtime.
struct Pair {
  explicit Pair(Runtime& runtime) : left(runtime.executor()), right(runtime.executor()) {
    tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    left.connect(acceptor.local_endpoint());
    acceptor.accept(right);
  }
  tcp::socket left;
  tcp::socket right;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  return bytes;
}

// A body far larger than the socket's buffer arrives whole and in order,
// and the write reports every byte: the condition stops only at the end
// or at an error, however many sends the kernel needs.
TEST(SocketCompletion, AWholeWriteSendsEveryByteInOrder) {
  Runtime runtime(4);
  Pair pair(runtime);
  const std::string sent = pattern(24 * 1024 * 1024 + 5);
  auto writing = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::size_t> {
        auto [ec, n] = co_await asio::async_write(pair.left, asio::buffer(sent), transfer_whole, kContinuing);
        co_return ec ? 0 : n;
      },
      asio::use_future);
  std::string received(sent.size(), '\0');
  auto reading = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::size_t> {
        auto [ec, n] = co_await asio::async_read(pair.right, asio::buffer(received), transfer_whole, kContinuing);
        co_return ec ? 0 : n;
      },
      asio::use_future);
  EXPECT_EQ(writing.get(), sent.size());
  EXPECT_EQ(reading.get(), sent.size());
  EXPECT_TRUE(received == sent);
}

// The adapted handler keeps the executor of the one it wraps: a coroutine
// on a strand is resumed on that strand, whether its operation completed
// at once (a small send) or later (a receive that waited for its bytes),
// and an error reaches it as such.
TEST(SocketCompletion, AContinuingOperationResumesOnItsCoroutinesExecutorWithItsResult) {
  Runtime runtime(4);
  Pair pair(runtime);
  auto strand = asio::make_strand(runtime.executor());
  auto checks = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::string> {
        std::string faults;
        char byte = 'x';
        auto [wec, written] = co_await pair.left.async_write_some(asio::buffer(&byte, 1), kContinuing);
        if (wec || written != 1) faults += "send failed; ";
        if (!strand.running_in_this_thread()) faults += "send resumed off the strand; ";
        char got = 0;
        auto [rec, read] = co_await pair.right.async_read_some(asio::buffer(&got, 1), kContinuing);
        if (rec || read != 1 || got != 'x') faults += "receive failed; ";
        if (!strand.running_in_this_thread()) faults += "receive resumed off the strand; ";
        pair.left.close();
        auto [eec, none] = co_await pair.right.async_read_some(asio::buffer(&got, 1), kContinuing);
        if (eec != asio::error::eof || none != 0) faults += "the end was not reported; ";
        if (!strand.running_in_this_thread()) faults += "the end resumed off the strand; ";
        co_return faults;
      },
      asio::use_future);
  EXPECT_EQ(checks.get(), "");
}

// Sends and receives served in place where the socket is ready, through
// the runtime where it is not: a body far larger than the socket's buffer
// (part in place, the rest waited for) arrives whole and in order, bytes
// already there are read at once, a read that must wait still gets the
// bytes that come later, and the end of the stream comes as eof.
TEST(SocketCompletion, InPlaceSendsAndReceivesCarryEveryByteAndTheEnd) {
  Runtime runtime(4);
  Pair pair(runtime);
  ASSERT_TRUE(allow_in_place(pair.left));
  ASSERT_TRUE(allow_in_place(pair.right));
  const std::string sent = pattern(24 * 1024 * 1024 + 5);
  auto writing = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::size_t> {
        auto [ec, n] = co_await write_whole(pair.left, asio::buffer(sent));
        co_return ec ? 0 : n;
      },
      asio::use_future);
  auto reading = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::string> {
        std::string received;
        std::vector<char> buffer(100 * 1024);
        while (received.size() < sent.size()) {
          auto [ec, n] = co_await read_some(pair.right, asio::buffer(buffer));
          if (ec) co_return "read failed: " + ec.message();
          received.append(buffer.data(), n);
        }
        co_return received;
      },
      asio::use_future);
  EXPECT_EQ(writing.get(), sent.size());
  EXPECT_TRUE(reading.get() == sent);

  auto ending = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::string> {
        char byte = 0;
        // Nothing there yet: the read waits for the byte sent meanwhile.
        auto later = [&]() -> asio::awaitable<void> {
          auto [ec, n] = co_await write_whole(pair.left, asio::buffer("z", 1));
          (void)ec;
          (void)n;
        };
        asio::co_spawn(co_await asio::this_coro::executor, later(), asio::detached);
        auto [rec, got] = co_await read_some(pair.right, asio::buffer(&byte, 1));
        if (rec || got != 1 || byte != 'z') co_return "the later byte was not read";
        pair.left.shutdown(tcp::socket::shutdown_send);
        auto [eec, none] = co_await read_some(pair.right, asio::buffer(&byte, 1));
        if (eec != asio::error::eof || none != 0) co_return "the end was not reported";
        co_return "";
      },
      asio::use_future);
  EXPECT_EQ(ending.get(), "");
}

// A send to a peer that is gone fails as such, in place or not.
TEST(SocketCompletion, AnInPlaceSendToAClosedPeerFails) {
  Runtime runtime(2);
  Pair pair(runtime);
  ASSERT_TRUE(allow_in_place(pair.left));
  pair.right.close();
  auto writing = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<boost::system::error_code> {
        const std::string bytes = pattern(1024 * 1024);
        for (int i = 0; i < 64; ++i) {
          auto [ec, n] = co_await write_whole(pair.left, asio::buffer(bytes));
          if (ec) co_return ec;
        }
        co_return boost::system::error_code{};
      },
      asio::use_future);
  EXPECT_TRUE(writing.get());
}

// A receive that always finds bytes there still lets the other work of its
// worker run: after a bounded number of steps in place, one goes through
// the runtime.
TEST(SocketCompletion, ReceivesServedInPlaceLeaveTheWorkerToOtherWork) {
  Runtime runtime(1);
  Pair pair(runtime);
  ASSERT_TRUE(allow_in_place(pair.right));
  const std::string sent = pattern(4 * kReadyBudget);
  asio::write(pair.left, asio::buffer(sent));
  bool other_ran = false;
  auto reading = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<bool> {
        auto executor = co_await asio::this_coro::executor;
        asio::post(executor, [&] { other_ran = true; });
        std::size_t got = 0;
        bool seen = false;
        while (got < sent.size()) {
          char byte = 0;
          auto [ec, n] = co_await read_some(pair.right, asio::buffer(&byte, 1));
          if (ec) co_return false;
          got += n;
          seen = seen || other_ran;
        }
        co_return seen;
      },
      asio::use_future);
  EXPECT_TRUE(reading.get());
}

}  // namespace
}  // namespace zarnu_common
