// "/zarnu/0.1.0" between two of our own nodes on loopback: requests both
// ways with several in flight, every outbound failure with its text, an
// unanswered request, an answer too large for the codec, and the bound on
// inbound exchanges per connection.
#include <gtest/gtest.h>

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

// One peer cannot make a node hold more than 64 requests of one connection:
// the rest are reset at once, and those held are still served.
TEST(RequestResponse, InboundExchangesPerConnectionAreBounded) {
  // The client learns of a reset substream once its request's time is up;
  // the keeper keeps the idle connection open longer than that.
  libp2p::swarm::SwarmConfig patient;
  patient.idle_timeout = 60s;
  RrNode keeper({}, patient), client(timeout(12s));
  client.add_address(keeper.peer(), keeper.listen());
  constexpr int kSent = 70;
  for (int i = 0; i < kSent; ++i) client.send(keeper.peer(), pass_request(std::to_string(i)));

  std::vector<InboundRequest> held;
  int refused = 0;
  while (held.size() + refused < kSent) {
    auto event = keeper.call([&]() -> boost::asio::awaitable<std::optional<RequestResponseEvent>> {
      co_return co_await keeper.rr()->next_event();
    });
    if (auto* in = std::get_if<InboundRequest>(&*event)) held.push_back(std::move(*in));
    if (std::holds_alternative<InboundFailure>(*event)) ++refused;
  }
  EXPECT_EQ(held.size(), 64u);
  EXPECT_EQ(refused, kSent - 64);
  for (auto& in : held) EXPECT_TRUE(keeper.answer(in.channel, error_response("ok")));
  int answered = 0, failed = 0;
  while (answered + failed < kSent) {
    auto event = client.call([&]() -> boost::asio::awaitable<std::optional<RequestResponseEvent>> {
      co_return co_await client.rr()->next_event();
    });
    answered += std::holds_alternative<ResponseReceived>(*event);
    if (auto* failure = std::get_if<OutboundFailure>(&*event)) {
      ++failed;
      EXPECT_EQ(failure->text, "The exchange failed: stream reset");
    }
  }
  EXPECT_EQ(answered, 64);
  EXPECT_EQ(failed, kSent - 64);
}

}  // namespace
}  // namespace zarnu_protocol::p2p::testing
