#include "ipfs/src/own_node.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "common/src/json_reader.h"
#include "ipfs/src/config.h"

namespace zarnu_ipfs::daemon {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using zarnu_common::Err;
using zarnu_common::Unit;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kBound{30};
// A node takes a moment to start; asking more often gains nothing.
constexpr std::chrono::milliseconds kPollInterval{100};
// After the node ended, its last lines may still be on their way through
// the echo; a node that left its output open to another process is not
// waited for longer than this.
constexpr std::chrono::seconds kOutputGrace{2};
// SIGKILL cannot be refused, but the reaper runs on its own thread.
constexpr std::chrono::seconds kReapGrace{10};

// Ticks the timer until `done` or `limit` has passed.
template <typename Done>
asio::awaitable<void> wait_until(asio::steady_timer& timer, Done done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done() && Clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kTuple);
  }
}

// Kills the node a start gives up on and waits for its reaping, so that no
// node of ours is left behind a failed start.
asio::awaitable<void> give_up(const Daemon& daemon, const Started& node, asio::steady_timer& timer) {
  daemon.kill(node);
  co_await wait_until(
      timer, [&] { return node.run->has_ended(); }, kReapGrace);
}

}  // namespace

std::chrono::seconds start_bound() {
  const char* text = std::getenv("ZARNU_TEST_IPFS_START_SECONDS");
  if (text == nullptr) return kBound;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || seconds < 1 || seconds >= kBound.count()) return kBound;
  return std::chrono::seconds(seconds);
}

asio::awaitable<zarnu_common::Result<std::string, peer::Error>> answering_peer_id(const peer::HttpClient& client,
                                                                                  Clock::time_point deadline) {
  auto body = co_await client.post("/id?", std::nullopt, peer::Bounds{.deadline = deadline, .silence = std::nullopt});
  if (!body) co_return Err(std::move(body.error()));
  auto reply = zarnu_common::json::parse(*body, true);
  if (!reply) co_return Err(peer::Error::json_decoding(reply.error().text()));
  if (!reply->is_object() || !reply->contains("ID") || !(*reply)["ID"].is_string()) {
    co_return Err(peer::Error::json_decoding("missing field `ID`"));
  }
  co_return (*reply)["ID"].get<std::string>();
}

asio::awaitable<zarnu_common::Status<error::Error>> await_own_node(const Daemon& daemon, const Started& node,
                                                                   const peer::BaseAddress& address) {
  const auto bound = start_bound();
  const auto deadline = Clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const peer::HttpClient client(address);
  for (;;) {
    auto answer = co_await answering_peer_id(client, deadline);
    if (answer) {
      auto own = config::identity_peer_id();
      if (own && *answer == *own) co_return Unit{};
      co_await give_up(daemon, node, timer);
      if (!own) co_return Err(error::Error::config(own.error()));
      co_return Err(error::Error::foreign(address.text(), *answer, *own));
    }
    if (answer.error().foreign()) {
      // Another account holds the address: our node cannot have it, and
      // nothing was sent there.
      co_await give_up(daemon, node, timer);
      co_return Err(error::Error::api(answer.error()));
    }
    if (node.run->has_ended()) {
      co_await wait_until(
          timer, [&] { return node.run->output_done(); }, kOutputGrace);
      co_return Err(error::Error::exited(node.run->status(), node.run->last_line()));
    }
    if (Clock::now() >= deadline) {
      co_await give_up(daemon, node, timer);
      co_return Err(error::Error::no_answer(bound, address.text(), answer.error()));
    }
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(kTuple);
  }
}

}  // namespace zarnu_ipfs::daemon
