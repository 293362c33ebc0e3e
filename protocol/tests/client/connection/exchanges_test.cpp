// The event loop's bookkeeping without a network: which answer each
// waiting caller gets for every kind of event, and the console lines,
// byte for byte with colours forced on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "protocol/src/client/connection/event_loop.h"
#include "protocol/src/client/connection/lines.h"
#include "protocol/src/client/error.h"
#include "protocol/tests/client/connection/connection_site.h"
#include "protocol/tests/p2p/rr_node.h"

namespace zarnu_protocol::client::connection {
namespace {

using libp2p::PeerId;
using p2p::testing::error_response;
using p2p::testing::pass_request;

// Being a namespace-scope initialiser, this runs before the test bodies in this file, so colours
// are already on when the first one captures output.
const bool coloured = testing::force_colours();

using testing::expected_alarm;
using testing::expected_line;
using testing::pass_response;

// The seed is the byte `n` repeated 32 times, so a number gives the same id on every run and
// expected lines can be built from it again.
PeerId peer_of_seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return PeerId::from_public_key(libp2p::Ed25519PrivateKey::from_seed(seed).value().public_key());
}

// A peer id (a multihash of either kind that keeper records may name)
// whose Base58 text has `length` characters.
PeerId peer_of_length(std::size_t length) {
  // Two codes are tried because Base58 lengths skip values as the digest grows. With one digest
  // byte, the bytes 00 01 5a take 3 characters, while 12 01 5a take 4.
  for (std::uint64_t code : {libp2p::multicodec::kIdentity, libp2p::multicodec::kSha2_256}) {
    for (std::size_t n = 1; n <= PeerId::kMaxInlineKeyLength; ++n) {
      auto id = PeerId::from_multihash(libp2p::Multihash(code, libp2p::Bytes(n, 0x5a)));
      // A combination that `from_multihash` refuses is passed over, not reported. The first id
      // that fits wins.
      if (id.ok() && id->to_base58().size() == length) return *id;
    }
  }
  // ADD_FAILURE records the failure without returning, which a function with a return value needs.
  // The id below only lets the caller carry on.
  ADD_FAILURE() << "no identity peer id of " << length << " characters";
  return peer_of_seed(0);
}

// The expected texts follow from cutting 44 characters: 52 leave 8, which with the three dots
// makes 11. A text of 45 leaves one character, and one of 44 or 20 leaves just the dots.
TEST(ShortId, KeepsTheTextFromItsFortyFifthCharacter) {
  ASSERT_TRUE(coloured);
  const auto ed25519 = peer_of_seed(7);
  const auto text = ed25519.to_base58();
  ASSERT_EQ(text.size(), 52u);
  EXPECT_EQ(short_id(ed25519), "..." + text.substr(44));
  EXPECT_EQ(short_id(ed25519).size(), 11u);
  EXPECT_EQ(short_id(peer_of_length(45)), "..." + peer_of_length(45).to_base58().substr(44, 1));
  EXPECT_EQ(short_id(peer_of_length(44)), "...");
  // A plain `substr(44)` throws on a text of 20 characters, so the short case needs its own check.
  EXPECT_EQ(short_id(peer_of_length(20)), "...");
  EXPECT_EQ(exchange_text(ed25519, peer_of_seed(8)), short_id(ed25519) + " -> " + short_id(peer_of_seed(8)));
}

// `Exchanges` is never given the context. Callers reach it through the executor bound to their
// wait, and it runs only when a test runs it, so a test can look at the state between an answer
// and its delivery.
class ExchangesTest : public ::testing::Test {
 protected:
  // What a caller waiting in a reply slot got so far.
  struct Outcome {
    // Tells a caller that is still waiting from one that completed, since a default `ec` looks
    // like success in both cases.
    bool over = false;
    boost::system::error_code ec;
    // Stays empty when the wait ended with an error, so checking `answer` checks completion and
    // success at once.
    std::optional<p2p::Response> answer;
  };
  // A caller waiting in `reply` on the test's context; its outcome shows
  // once the context ran what is due (`settle`).
  std::shared_ptr<Outcome> waiting(Reply& reply) {
    // Shared with the handler, which may run after `waiting` has returned.
    auto outcome = std::make_shared<Outcome>();
    reply.async_wait(boost::asio::bind_executor(context, [outcome](boost::system::error_code ec, p2p::Response r) {
      outcome->over = true;
      outcome->ec = ec;
      if (!ec) outcome->answer = std::move(r);
    }));
    return outcome;
  }
  void settle() {
    // A context that ran out of work is stopped, and a later `poll` would return without running
    // anything. `restart` lets a test settle more than once.
    context.restart();
    // `poll` runs only what is ready and does not block, so a caller left without an answer cannot
    // hang the test.
    context.poll();
  }

  boost::asio::io_context context;
  PeerId local = peer_of_seed(1);
  PeerId keeper = peer_of_seed(2);
  // Must stay declared after `local` and `keeper`, as members are initialised in the order of
  // declaration.
  std::string to_us = short_id(keeper) + " -> " + short_id(local);
};

TEST_F(ExchangesTest, EachEventAnswersItsCallerAndPrintsItsLines) {
  struct Case {
    const char* what;
    p2p::RequestResponseEvent event;
    // What the caller gets.
    p2p::Response answer;
    std::string lines;
  };
  // The expected answers below use this text, so it is first pinned to the constant.
  const std::string empty_text = client::error::Error::unexpected_response().text();
  ASSERT_EQ(empty_text, kUnexpectedResponse);
  // A kind beyond ours (field 15) decodes to a response without one.
  auto unknown_kind = p2p::decode_response(std::vector<std::uint8_t>{0x7a, 0x00});
  // A kind that is not known must not be a decode error. The loop gets a response with no kind set
  // and has to handle it like the empty one.
  ASSERT_TRUE(unknown_kind.ok());
  // A keeper's refusal is an ordinary answer: it passes through unchanged and raises no alarm. A
  // response without content is replaced by an error and prints both a line and an alarm. A
  // failure hands its own text to the caller and prints the alarm alone.
  Case cases[] = {
      {"answer", p2p::ResponseReceived{keeper, 1, pass_response("id")}, pass_response("id"),
       expected_line("Response received - " + to_us)},
      {"keeper's refusal", p2p::ResponseReceived{keeper, 1, error_response("[E32206] verification failure")},
       error_response("[E32206] verification failure"), expected_line("Response received - " + to_us)},
      {"empty", p2p::ResponseReceived{keeper, 1, p2p::Response()}, error_response(empty_text),
       expected_line("Response received - " + to_us) + expected_alarm("Unexpected response - " + to_us)},
      {"unknown kind", p2p::ResponseReceived{keeper, 1, *unknown_kind}, error_response(empty_text),
       expected_line("Response received - " + to_us) + expected_alarm("Unexpected response - " + to_us)},
      {"timeout",
       p2p::OutboundFailure{keeper, 1, p2p::OutboundFailureKind::Timeout, "Timeout while waiting for a response"},
       error_response("Timeout while waiting for a response"), expected_alarm("Response failure - " + to_us)},
      {"exchange fault",
       p2p::OutboundFailure{keeper, 1, p2p::OutboundFailureKind::Io, "The exchange failed: Received data size"},
       error_response("The exchange failed: Received data size"), expected_alarm("Response failure - " + to_us)},
  };
  for (auto& c : cases) {
    // A new object for each case lets id 1 be used again and starts `pending()` at zero.
    Exchanges exchanges(local, keeper);
    auto reply = std::make_shared<Reply>();
    const auto caller = waiting(*reply);
    ::testing::internal::CaptureStdout();
    // The id has to be registered before its event is handled, otherwise the event counts as
    // unexpected. `flush` then releases the lines and the answer.
    exchanges.sent(1, reply);
    exchanges.handle(std::move(c.event));
    exchanges.flush();
    // Capturing ends before the checks, because gtest writes its own failure messages to stdout as
    // well.
    const auto lines = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines, expected_line("Send request - " + short_id(local) + " -> " + short_id(keeper)) + c.lines)
        << c.what;
    settle();
    ASSERT_TRUE(caller->answer) << c.what;
    // Comparing the encoded bytes covers the kind and every encoded field in one check.
    EXPECT_EQ(p2p::encode(*caller->answer), p2p::encode(c.answer)) << c.what;
    EXPECT_EQ(exchanges.pending(), 0u) << c.what;
  }
}

TEST_F(ExchangesTest, AnswersForIdsNotPendingChangeNothing) {
  Exchanges exchanges(local, keeper);
  auto reply = std::make_shared<Reply>();
  const auto caller = waiting(*reply);
  exchanges.sent(4, reply);
  // Flushed before the capture starts, so the line for sending request 4 stays out of the text
  // compared below.
  exchanges.flush();
  ::testing::internal::CaptureStdout();
  // Only id 4 was sent. Ids 5 and 6 each print their usual line followed by an alarm, and neither
  // may complete or drop the caller of 4.
  exchanges.handle(p2p::ResponseReceived{keeper, 5, pass_response("x")});
  exchanges.handle(p2p::OutboundFailure{keeper, 6, p2p::OutboundFailureKind::DialFailure, "Failed to dial"});
  exchanges.flush();
  const auto lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines, expected_line("Response received - " + to_us) + expected_alarm("Unexpected request id") +
                       expected_alarm("Response failure - " + to_us) + expected_alarm("Unexpected request id"));
  settle();
  EXPECT_FALSE(caller->over);
  EXPECT_EQ(exchanges.pending(), 1u);

  // The one that is pending still gets its own.
  exchanges.handle(p2p::ResponseReceived{keeper, 4, pass_response("four")});
  exchanges.flush();
  settle();
  ASSERT_TRUE(caller->answer);
  EXPECT_EQ(caller->answer->pass().id(), "four");
}

TEST_F(ExchangesTest, AnAnswerThatCameBeforeItsCallerWaitedIsKeptForIt) {
  // The loop and the caller run on different threads: the answer may come
  // before the caller begins its wait.
  Exchanges exchanges(local, keeper);
  auto reply = std::make_shared<Reply>();
  exchanges.sent(3, reply);
  exchanges.handle(p2p::ResponseReceived{keeper, 3, pass_response("first")});
  exchanges.flush();
  // The wait begins only after the flush, so the slot itself has to hold the answer until then.
  const auto caller = waiting(*reply);
  settle();
  ASSERT_TRUE(caller->answer);
  EXPECT_EQ(caller->answer->pass().id(), "first");
}

TEST_F(ExchangesTest, OtherEventsOfTheProtocolArePrinted) {
  Exchanges exchanges(local, keeper);
  p2p::RequestResponseEvent inbound = p2p::InboundRequest{keeper, 9, pass_request("c"), p2p::ResponseChannel()};
  // Taken before the event is moved into `handle`, while its contents are still there to print.
  const auto printed = p2p::debug_form(inbound);
  ::testing::internal::CaptureStdout();
  exchanges.handle(std::move(inbound));
  exchanges.handle(p2p::ResponseSent{keeper, 10});
  exchanges.flush();
  const auto lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines, expected_line("Protocol - " + printed) +
                       expected_line("Protocol - " + p2p::debug_form(p2p::ResponseSent{keeper, 10})));
  // Neither event belongs to a request made here, so nothing becomes pending.
  EXPECT_EQ(exchanges.pending(), 0u);
}

TEST_F(ExchangesTest, TheLinesOfOneWakeUpGoOutTogetherBeforeTheirAnswers) {
  Exchanges exchanges(local, keeper);
  auto first = std::make_shared<Reply>();
  auto second = std::make_shared<Reply>();
  const auto first_caller = waiting(*first);
  const auto second_caller = waiting(*second);
  ::testing::internal::CaptureStdout();
  exchanges.sent(1, first);
  exchanges.sent(2, second);
  exchanges.handle(p2p::ResponseReceived{keeper, 2, pass_response("two")});
  exchanges.handle(p2p::OutboundFailure{keeper, 1, p2p::OutboundFailureKind::Timeout, "Timeout"});
  // Nothing written and nobody answered before the flush.
  const auto before = ::testing::internal::GetCapturedStdout();
  // Running the context here shows that no completion was queued before the flush; without it the
  // checks on `over` would pass even if one was.
  settle();
  EXPECT_EQ(before, "");
  EXPECT_FALSE(first_caller->over);
  EXPECT_FALSE(second_caller->over);

  ::testing::internal::CaptureStdout();
  exchanges.flush();
  const auto lines = ::testing::internal::GetCapturedStdout();
  const std::string sent = expected_line("Send request - " + short_id(local) + " -> " + short_id(keeper));
  // Lines keep the order of the calls, not of the ids: both sends, then the response to 2, then
  // the failure of 1.
  EXPECT_EQ(lines, sent + sent + expected_line("Response received - " + to_us) +
                       expected_alarm("Response failure - " + to_us));
  settle();
  ASSERT_TRUE(second_caller->answer);
  EXPECT_EQ(second_caller->answer->pass().id(), "two");
  ASSERT_TRUE(first_caller->answer);
  EXPECT_EQ(first_caller->answer->error().desc(), "Timeout");
}

TEST_F(ExchangesTest, TheCallersOfOneTurnResumeTogetherInTheOrderAnswered) {
  // Callers 1 and 3 wait on the context, caller 2 on a strand of it: each
  // executor gets one function for its callers, which resumes them in the
  // order of their answers.
  auto strand = boost::asio::make_strand(context);
  std::vector<int> resumed;
  std::vector<std::shared_ptr<Reply>> replies;
  Exchanges exchanges(local, keeper);
  for (int caller = 1; caller <= 3; ++caller) {
    auto reply = std::make_shared<Reply>();
    auto note = [&resumed, caller](boost::system::error_code, p2p::Response) { resumed.push_back(caller); };
    if (caller == 2) {
      reply->async_wait(boost::asio::bind_executor(strand, note));
    } else {
      reply->async_wait(boost::asio::bind_executor(context, note));
    }
    // The request id equals the caller's number, so `resumed` can be read directly against the
    // order of the answers.
    exchanges.sent(caller, reply);
    replies.push_back(reply);
  }
  ::testing::internal::CaptureStdout();
  for (p2p::RequestId id : {3u, 2u, 1u}) exchanges.handle(p2p::ResponseReceived{keeper, id, pass_response("x")});
  exchanges.flush();
  (void)::testing::internal::GetCapturedStdout();
  context.restart();
  // One function must resume both 3 and 1. If each caller had its own, `resumed` would hold just 3
  // at this point.
  EXPECT_EQ(context.run_one(), 1u);
  EXPECT_EQ(resumed, (std::vector<int>{3, 1}));
  context.run();
  // Caller 2 was answered second but resumes last, because order is kept within an executor and
  // not across them.
  EXPECT_EQ(resumed, (std::vector<int>{3, 1, 2}));
}

TEST_F(ExchangesTest, AnswersFoundBeforeTheLoopEndsStillReachTheirCallers) {
  auto answered = std::make_shared<Reply>();
  const auto caller = waiting(*answered);
  {
    // There is no `flush` in this block: the end of the scope destroys the object, and that has to
    // deliver the answer already found.
    Exchanges exchanges(local, keeper);
    exchanges.sent(1, answered);
    exchanges.handle(p2p::ResponseReceived{keeper, 1, pass_response("last")});
  }
  context.run();
  ASSERT_TRUE(caller->answer);
  EXPECT_EQ(caller->answer->pass().id(), "last");
}

TEST_F(ExchangesTest, CallersStillWaitingWhenTheLoopEndsAreRefused) {
  // One caller waits already, the other comes to its slot only after the
  // loop ended.
  auto early = std::make_shared<Reply>();
  auto late = std::make_shared<Reply>();
  const auto waited = waiting(*early);
  {
    Exchanges exchanges(local, keeper);
    exchanges.sent(1, early);
    exchanges.sent(2, late);
  }
  // This wait starts when `Exchanges` is already gone, so the refusal must have been left in the
  // slot.
  const auto came = waiting(*late);
  context.run();
  for (const auto& outcome : {waited, came}) {
    EXPECT_TRUE(outcome->over);
    // The end of the loop arrives as an error code with no answer, unlike a failed exchange, which
    // arrives as an error response without a code.
    EXPECT_EQ(outcome->ec, boost::asio::error::operation_aborted);
    EXPECT_FALSE(outcome->answer);
  }
}

}  // namespace
}  // namespace zarnu_protocol::client::connection
