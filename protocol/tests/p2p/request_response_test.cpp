// "/zarnu/0.1.0" between two of our own nodes on loopback: requests both
// ways with several in flight, every outbound failure with its text, an
// unanswered request, an answer too large for the codec, and the bounds on
// inbound exchanges per connection and in all.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "protocol/tests/p2p/rr_node.h"

namespace zarnu_protocol::p2p::testing {
namespace {

using namespace std::chrono_literals;

RequestResponseConfig timeout(std::chrono::milliseconds limit) {
  RequestResponseConfig config;
  config.request_timeout = limit;
  return config;
}

TEST(RequestResponse, BothWaysWithSeveralInFlightAnsweredInReverseOrder) {
  RrNode keeper, client;
  client.add_address(keeper.peer(), keeper.listen());

  std::vector<RequestId> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(client.send(keeper.peer(), pass_request("request " + std::to_string(i))));
  std::vector<InboundRequest> arrived;
  for (int i = 0; i < 3; ++i) {
    auto in = keeper.next<InboundRequest>();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->peer, client.peer());
    arrived.push_back(std::move(*in));
  }
  for (auto it = arrived.rbegin(); it != arrived.rend(); ++it) {
    EXPECT_TRUE(keeper.answer(it->channel, error_response("answer to " + it->request.pass().content())));
  }
  std::map<RequestId, std::string> answers;
  for (int i = 0; i < 3; ++i) {
    auto out = client.next<ResponseReceived>();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->peer, keeper.peer());
    answers[out->id] = out->response.error().desc();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[sent[i]], "answer to request " + std::to_string(i));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(keeper.next<ResponseSent>());

  // The keeper asks the client back over the same connection (the client
  // listens nowhere).
  auto back = keeper.send(client.peer(), pass_request("from the keeper"));
  auto in = client.next<InboundRequest>();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->request.pass().content(), "from the keeper");
  EXPECT_TRUE(client.answer(in->channel, error_response("fine")));
  auto out = keeper.next<ResponseReceived>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->id, back);
  EXPECT_EQ(out->response.error().desc(), "fine");
  EXPECT_EQ(keeper.call([&]() -> boost::asio::awaitable<std::size_t> { co_return keeper.swarm()->connection_count(); }),
            1u);
}

// The four failures a requester can meet, each with its text.
TEST(RequestResponse, OutboundFailureTexts) {
  auto libp2p_peer = [](const RrNode& n) { return n.peer(); };

  {  // Nobody listens at the only known address.
    RrNode client;
    libp2p::Multiaddr gone;
    libp2p::PeerId peer = client.peer();
    {
      RrNode keeper;
      gone = keeper.listen();
      peer = libp2p_peer(keeper);
    }
    client.add_address(peer, gone);
    auto id = client.send(peer, pass_request("x"));
    auto failure = client.next<OutboundFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->id, id);
    EXPECT_EQ(failure->kind, OutboundFailureKind::DialFailure);
    EXPECT_EQ(failure->text, "Failed to dial the requested peer");
  }
  {  // The keeper holds the request and never answers. Its own limit is
     // longer, so that its reset never comes before the client's limit,
     // however loaded the machine.
    RrNode keeper(timeout(2000ms)), client(timeout(600ms));
    client.add_address(keeper.peer(), keeper.listen());
    client.send(keeper.peer(), pass_request("x"));
    auto in = keeper.next<InboundRequest>();
    ASSERT_TRUE(in);
    auto failure = client.next<OutboundFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "Timeout while waiting for a response");
    // Its own time is up too: a late answer is refused.
    ASSERT_TRUE(keeper.next<InboundFailure>());
    EXPECT_FALSE(keeper.answer(in->channel, error_response("late")));
  }
  {  // The keeper closes the connection instead of answering.
    RrNode keeper, client;
    client.add_address(keeper.peer(), keeper.listen());
    client.send(keeper.peer(), pass_request("x"));
    auto in = keeper.next<InboundRequest>();
    ASSERT_TRUE(in);
    keeper.call([&]() -> boost::asio::awaitable<bool> {
      keeper.swarm()->connection(client.peer())->close();
      co_return true;
    });
    auto failure = client.next<OutboundFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "Connection was closed before a response was received");
    // The keeper learns that its answer has nowhere to go.
    auto gone = keeper.next<InboundFailure>();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->text, "connection closed");
    EXPECT_FALSE(keeper.answer(in->channel, error_response("late")));
  }
  {  // A peer that does not serve the protocol.
    RrNode other({}, {}, /*serve=*/false), client;
    client.add_address(other.peer(), other.listen());
    client.send(other.peer(), pass_request("x"));
    auto failure = client.next<OutboundFailure>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "The remote supports none of the requested protocols");
  }
}

// A request sent right after the keeper's end, before the requester has
// read that end, goes out on a new connection: the keeper saw nothing of
// it, so a keeper back at its address answers and a keeper gone is a dial
// failure, never "closed before a response".
TEST(RequestResponse, AConnectionThatEndedBeforeTheRequestLeftIsDialledAnew) {
  const auto key = libp2p::Ed25519PrivateKey::generate();
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back ? "keeper back at its address" : "keeper gone");
    for (int round = 0; round < 5; ++round) {
      RrNode client;
      auto keeper = std::make_unique<RrNode>(RequestResponseConfig{}, libp2p::swarm::SwarmConfig{}, true, key);
      const auto address = keeper->listen();
      client.add_address(keeper->peer(), address);
      client.send(keeper->peer(), pass_request("first"));
      auto in = keeper->next<InboundRequest>();
      ASSERT_TRUE(in);
      ASSERT_TRUE(keeper->answer(in->channel, error_response("fine")));
      ASSERT_TRUE(client.next<ResponseReceived>());

      const auto peer = keeper->peer();
      keeper.reset();
      if (back) {
        keeper = std::make_unique<RrNode>(RequestResponseConfig{}, libp2p::swarm::SwarmConfig{}, true, key);
        const auto text = address.to_string();
        ASSERT_EQ(keeper->listen(static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind('/') + 1)))), address);
      }
      client.send(peer, pass_request("second"));
      if (back) {
        auto again = keeper->next<InboundRequest>();
        ASSERT_TRUE(again);
        ASSERT_TRUE(keeper->answer(again->channel, error_response("fine")));
        auto answer = client.next<ResponseReceived>();
        ASSERT_TRUE(answer);
      } else {
        auto failure = client.next<OutboundFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->text, "Failed to dial the requested peer");
      }
    }
  }
}

TEST(RequestResponse, DroppedChannelReadsAsResponseWithoutContent) {
  RrNode keeper, client;
  client.add_address(keeper.peer(), keeper.listen());
  client.send(keeper.peer(), pass_request("x"));
  auto in = keeper.next<InboundRequest>();
  ASSERT_TRUE(in);
  keeper.drop(in->channel);
  auto out = client.next<ResponseReceived>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->response.content_case(), Response::CONTENT_NOT_SET);
}

TEST(RequestResponse, AnswerOverTheLimitArrivesAsErrorWithTheCodecText) {
  RrNode keeper, client;
  client.add_address(keeper.peer(), keeper.listen());
  client.send(keeper.peer(), pass_request("x"));
  auto in = keeper.next<InboundRequest>();
  ASSERT_TRUE(in);
  auto huge = error_response(std::string(kMaxMessageSize, 'a'));
  const auto size = huge.ByteSizeLong();
  EXPECT_TRUE(keeper.answer(in->channel, std::move(huge)));
  auto out = client.next<ResponseReceived>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->response.error().desc(), "Received data size (" + std::to_string(size) + " bytes) exceeds maximum (" +
                                              std::to_string(kMaxMessageSize) + " bytes)");
}

// A request the codec will not send fails at once, without waiting for
// its time to be up.
TEST(RequestResponse, RequestOverTheLimitFailsAtOnce) {
  RrNode keeper, client(timeout(std::chrono::minutes(10)));
  client.add_address(keeper.peer(), keeper.listen());
  auto huge = pass_request(std::string(kMaxMessageSize, 'r'));
  const auto size = huge.ByteSizeLong();
  client.send(keeper.peer(), std::move(huge));
  auto failure = client.next<OutboundFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, OutboundFailureKind::Io);
  EXPECT_EQ(failure->text, "The exchange failed: Received data size (" + std::to_string(size) +
                               " bytes) exceeds maximum (" + std::to_string(kMaxMessageSize) + " bytes)");
}

// A node that closes once its answers are delivered cuts none of them off.
TEST(RequestResponse, AnswersGivenReachTheRequesterWhenTheNodeClosesAfterThem) {
  RrNode keeper, client;
  client.add_address(keeper.peer(), keeper.listen());
  client.send(keeper.peer(), pass_request("last"));
  auto in = keeper.next<InboundRequest>();
  ASSERT_TRUE(in);
  keeper.call([&]() -> boost::asio::awaitable<bool> {
    EXPECT_TRUE(in->channel.send(error_response("answered")));
    co_await keeper.rr()->answers_delivered();
    keeper.swarm()->close();
    co_return true;
  });
  auto received = client.next<ResponseReceived>();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->response.error().desc(), "answered");
}

// Peers cannot make a node hold more requests than its bounds, per
// connection and in all: the rest are reset at once, and those held are
// still served.
struct InboundBound {
  const char* name;
  std::size_t per_connection;
  std::size_t in_all;
  int clients;
  int sent_by_each;
  std::size_t held;
};

class InboundExchanges : public ::testing::TestWithParam<InboundBound> {};

TEST_P(InboundExchanges, AreBoundedAndThoseHeldAreServed) {
  const auto& bound = GetParam();
  // A client learns of a reset substream once its request's time is up;
  // the node keeps the idle connections open longer than that.
  libp2p::swarm::SwarmConfig patient;
  patient.idle_timeout = 60s;
  RequestResponseConfig limits;
  limits.max_inbound_per_connection = bound.per_connection;
  limits.max_inbound = bound.in_all;
  RrNode node(limits, patient);
  std::vector<std::unique_ptr<RrNode>> clients;
  for (int c = 0; c < bound.clients; ++c) {
    clients.push_back(std::make_unique<RrNode>(timeout(12s)));
    clients.back()->add_address(node.peer(), node.listen());
  }
  const int sent = bound.clients * bound.sent_by_each;
  for (auto& client : clients) {
    for (int i = 0; i < bound.sent_by_each; ++i) client->send(node.peer(), pass_request(std::to_string(i)));
  }

  std::vector<InboundRequest> held;
  int refused = 0;
  while (static_cast<int>(held.size()) + refused < sent) {
    auto event = node.call([&]() -> boost::asio::awaitable<std::optional<RequestResponseEvent>> {
      co_return co_await node.rr()->next_event();
    });
    if (auto* in = std::get_if<InboundRequest>(&*event)) held.push_back(std::move(*in));
    if (std::holds_alternative<InboundFailure>(*event)) ++refused;
  }
  EXPECT_EQ(held.size(), bound.held);
  for (auto& in : held) EXPECT_TRUE(node.answer(in.channel, error_response("ok")));
  int answered = 0, failed = 0;
  for (auto& client : clients) {
    for (int i = 0; i < bound.sent_by_each; ++i) {
      auto event = client->call([&]() -> boost::asio::awaitable<std::optional<RequestResponseEvent>> {
        co_return co_await client->rr()->next_event();
      });
      answered += std::holds_alternative<ResponseReceived>(*event);
      if (auto* failure = std::get_if<OutboundFailure>(&*event)) {
        ++failed;
        EXPECT_EQ(failure->text, "The exchange failed: stream reset");
      }
    }
  }
  EXPECT_EQ(answered, static_cast<int>(bound.held));
  EXPECT_EQ(failed, sent - static_cast<int>(bound.held));
}

INSTANTIATE_TEST_SUITE_P(RequestResponse, InboundExchanges,
                         ::testing::Values(InboundBound{"PerConnection", 64, 1024, 1, 70, 64},
                                           // Two peers that each stay under their connection's bound
                                           InboundBound{"InAll", 64, 6, 2, 4, 6}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zarnu_protocol::p2p::testing
