#include "protocol/src/keeper/daemon/event_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "common/src/console.h"
#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::keeper::daemon {

namespace asio = boost::asio;
namespace console = zarnu_common::console;

struct StopSender::Channel {
  explicit Channel(const std::shared_ptr<Node>& n) : strand(n->get_executor()), node(n), ended(strand) {}

  asio::any_io_executor strand;
  std::weak_ptr<Node> node;
  // Set once the loop has closed the node (or has ended otherwise).
  zarnu_common::Event ended;
};

asio::awaitable<bool> StopSender::send() const {
  if (channel_->ended.is_set()) co_return false;
  // The loop takes the stop at its next turn: after the request it may be
  // handling, before any event that waits.
  asio::post(channel_->strand, [node = channel_->node] {
    if (auto alive = node.lock()) alive->interrupt();
  });
  // A caller that goes away meanwhile waits on all the same: the stop is
  // under way, and the keeper must not count as stopped (nor a new one
  // start on its port) while its loop still answers.
  co_await channel_->ended.wait_through();
  co_return true;
}

namespace {

asio::awaitable<void> answer(const handler::Handler& handler, const libp2p::PeerId& keeper,
                             p2p::InboundRequest request) {
  if (request.request.content_case() == p2p::Request::CONTENT_NOT_SET) {
    // No answer: the requester reads an empty substream.
    console::alarm(console::Tag::Keeper, "Unexpected request - " + helper::exchange_text(request.peer, keeper));
    co_return;
  }
  console::log(console::Tag::Keeper, "Request received - " + helper::exchange_text(request.peer, keeper));
  auto handling = handler.new_request(request.peer, std::move(request.request));
  auto reply = co_await std::move(handling);
  p2p::Response response;
  if (reply) {
    response = std::move(*reply);
  } else {
    response.mutable_error()->set_desc(reply.error().text());
  }
  // A requester that has gone meanwhile is not waited for; what the
  // handler stored stays.
  request.channel.send(std::move(response));
}

asio::awaitable<void> run(std::shared_ptr<Node> node, handler::Handler handler,
                          std::shared_ptr<StopSender::Channel> channel) {
  struct Ending {
    Node& node;
    StopSender::Channel& channel;
    // Also when the loop ends by an exception: a stop then finds it gone.
    ~Ending() {
      node.close();
      channel.ended.set();
    }
  } ending{*node, *channel};

  const libp2p::PeerId keeper = node->peer();
  for (;;) {
    auto next = co_await node->next_event();
    if (!next) break;
    if (auto* zarnu = std::get_if<p2p::event::Zarnu>(&*next)) {
      if (auto* request = std::get_if<p2p::InboundRequest>(&zarnu->inner)) {
        // Named first: g++ 12 mishandles temporaries with destructors
        // inside a co_await expression.
        auto answering = answer(handler, keeper, std::move(*request));
        co_await std::move(answering);
      } else {
        console::log(console::Tag::Keeper, "Protocol - " + p2p::debug_form(zarnu->inner));
      }
      continue;
    }
    console::log(console::Tag::Keeper, "Swarm - " + p2p::debug_form(*next));
  }
  // Answers already given go out before the node closes: a requester whose
  // request was handled gets its reply.
  auto delivering = node->behaviour().zarnu->answers_delivered();
  co_await std::move(delivering);
}

}  // namespace

StopSender spawn_event_loop(std::shared_ptr<Node> node, handler::Handler handler) {
  auto channel = std::make_shared<StopSender::Channel>(node);
  auto strand = node->get_executor();
  asio::co_spawn(strand, run(std::move(node), std::move(handler), channel), asio::detached);
  return StopSender(std::move(channel));
}

}  // namespace zarnu_protocol::keeper::daemon
