// multistream-select: the message codec, and both roles over a TCP stream.
#include "libp2p/src/transport/multistream.h"

#include <gtest/gtest.h>

#include "libp2p/src/transport/errors.h"
#include "libp2p/tests/test_util.h"
#include "libp2p/tests/transport/transport_test_util.h"

namespace libp2p::multistream {
namespace {

using testing::H;
using transport::Errc;

TEST(Multistream, EncodesTheWireForms) {
  // The length prefix counts the newline that ends each message: "/multistream/1.0.0" has 18
  // characters, so the prefix is 19, or 0x13. In the same way "na" gives 03 and "/yamux/1.0.0"
  // gives 0d.
  EXPECT_EQ(to_hex(encode("/multistream/1.0.0")), "132f6d756c746973747265616d2f312e302e300a");
  EXPECT_EQ(to_hex(encode("na")), "036e610a");
  EXPECT_EQ(to_hex(encode("/yamux/1.0.0")), "0d2f79616d75782f312e302e300a");
}

TEST(Multistream, DecodesOrRefuses) {
  struct Case {
    const char* hex;
    std::optional<std::string> text;  // nothing: incomplete
    Errc error{};
  };
  // With its newline this text makes a body of 1024 bytes, the largest that decodes; the 8108 row
  // below claims 1 + 8 * 128 = 1025 and is refused from the prefix alone.
  const std::string long_text(1023, 'a');
  const Case cases[] = {
      {"036e610a", "na"},
      {"036e610a ffff", "na"},                     // what follows stays for the next read
      {"036e61", std::nullopt},                    // incomplete body
      {"", std::nullopt},                          // nothing yet
      {"80", std::nullopt},                        // incomplete prefix
      {"036e6100", {}, Errc::protocol_violation},  // no newline
      {"00", {}, Errc::protocol_violation},        // empty message
      {"8300", {}, Errc::protocol_violation},      // non-minimal prefix
      {"8108", {}, Errc::message_too_large},       // 1025 bytes
      {"ffff7f", {}, Errc::message_too_large},     // three-byte prefix
  };
  for (const auto& c : cases) {
    auto got = decode(H(c.hex));
    // Rows that leave out the error hold Errc{}, which here means that decoding must not fail; for
    // the other rows the text is ignored.
    if (c.error != Errc{}) {
      ASSERT_FALSE(got) << c.hex;
      EXPECT_EQ(got.error(), make_error_code(c.error)) << c.hex;
    } else {
      ASSERT_TRUE(got) << c.hex;
      // The result has two layers: a failed outer one is a broken message, while success around an
      // empty optional asks for more bytes.
      ASSERT_EQ(got->has_value(), c.text.has_value()) << c.hex;
      if (c.text) {
        EXPECT_EQ((*got)->text, *c.text) << c.hex;
      }
    }
  }
  Bytes max;
  encode(long_text, max);
  auto got = decode(max);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->text.size(), 1023u);
}

// The listener answers pipelined proposals in order, and application bytes
// sent right behind the chosen one reach the protocol untouched.
TEST(Multistream, ListenerTakesPipelinedProposalsAndKeepsTheData) {
  // One coroutine can play both ends in turn because the dialer's 48 bytes are all written before
  // the listener starts to read.
  boost::asio::io_context context;
  auto [a, b] = testing::tcp_pair(context);
  Bytes sent;
  encode(kProtocolId, sent);
  encode("/tls/1.0.0", sent);
  encode("ls", sent);
  encode("/noise", sent);
  sent.insert(sent.end(), {0xde, 0xad, 0xbe, 0xef});
  auto task = [&]() -> transport::Awaitable<std::pair<std::string, Bytes>> {
    // A true error code means that the write failed; the empty pair then fails both expectations
    // at the end.
    if (co_await a->write(sent)) co_return std::pair<std::string, Bytes>{};
    auto supported = [](std::string_view p) { return p == "/noise"; };
    auto agreed = co_await negotiate(*b, supported);
    // These four bytes are still there to read only if negotiate took nothing from the stream past
    // the newline of "/noise".
    Bytes rest(4);
    if (!agreed || co_await transport::read_exact(*b, rest)) co_return std::pair<std::string, Bytes>{};
    // The answers: header, na, na, echo.
    Bytes answers(20 + 4 + 4 + 8);
    if (co_await transport::read_exact(*a, answers)) co_return std::pair<std::string, Bytes>{};
    co_return std::pair{*agreed + "|" + to_hex(answers), rest};
  };
  auto [text, rest] = testing::run(context, task());
  EXPECT_EQ(text, "/noise|132f6d756c746973747265616d2f312e302e300a036e610a036e610a072f6e6f6973650a");
  EXPECT_EQ(to_hex(rest), "deadbeef");
}

TEST(Multistream, DialerFallsBackAfterNaAndFailsWhenAllRefused) {
  boost::asio::io_context context;
  auto [a, b] = testing::tcp_pair(context);
  // The closure needs a name that outlives the run: the detached coroutine reaches the socket
  // through it each time it resumes.
  auto listener = [&]() -> transport::Awaitable<void> {
    auto supported = [](std::string_view p) { return p == "/noise"; };
    (void)co_await negotiate(*b, supported);
  };
  auto task = [&]() -> transport::Awaitable<std::string> {
    // Here the listener has to run beside select, since each side waits for the other's answers.
    // "/tls/1.0.0" draws "na", then "/noise" is echoed and becomes the result.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, listener(), boost::asio::detached);
    const std::string proposals[] = {"/tls/1.0.0", "/noise"};
    auto agreed = co_await select(*a, proposals);
    co_return agreed ? *agreed : agreed.error().message();
  };
  EXPECT_EQ(testing::run(context, task()), "/noise");

  // The first pair has already agreed on a protocol, so the refusal case starts on a new
  // connection.
  auto [c, d] = testing::tcp_pair(context);
  auto refusing = [&]() -> transport::Awaitable<void> {
    auto supported = [](std::string_view) { return false; };
    (void)co_await negotiate(*d, supported);
  };
  auto refused = [&]() -> transport::Awaitable<std::string> {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, refusing(), boost::asio::detached);
    // With a single proposal, one "na" exhausts the list and select returns its error, whose
    // message is compared below.
    const std::string proposals[] = {"/tls/1.0.0"};
    auto agreed = co_await select(*c, proposals);
    co_return agreed ? *agreed : agreed.error().message();
  };
  EXPECT_EQ(testing::run(context, refused()), "protocol not supported");
}

}  // namespace
}  // namespace libp2p::multistream
