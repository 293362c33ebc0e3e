/*
 * Checks the framing that Codec puts around Request and Response messages: a varint length, that
 * many protobuf bytes, then the close of the sending half. Most tests run one codec call at a time
 * on a MemoryStream, which hands out bytes given in advance and records what is written, so they
 * can compare exact bytes, bytes consumed and error texts. The socket tests instead run a client
 * and a server coroutine together on one io_context. Messages are compared by debug form, by
 * encoding or by size, and the helpers build messages whose encoded sizes the tests rely on.
 */
#include "protocol/src/p2p/codec.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <string>

#include "libp2p/src/varint.h"
#include "protocol/src/p2p/memory_stream.h"
#include "protocol/tests/test_util.h"

namespace zarnu_protocol::p2p {
namespace {

namespace asio = boost::asio;
using testing::H;
using testing::hex;

// For calls that need no partner: the in-memory tests take a codec coroutine's result like that of
// a plain call. The socket tests cannot use it, since there each side waits for the other, so they
// spawn both.
template <typename T>
T run(asio::awaitable<T> task) {
  return run_to_end(std::move(task));
}

std::string kind_name(CodecError::Kind kind) {
  switch (kind) {
    case CodecError::Kind::UnexpectedEof: return "UnexpectedEof";
    case CodecError::Kind::InvalidData: return "InvalidData";
    case CodecError::Kind::Stream: return "Stream";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler that warns
  // about unhandled enumerators points here when a kind is added.
  return "?";
}

// A read's debug form, or its error kind and text.
template <typename M>
std::string outcome(const zarnu_common::Result<M, CodecError>& result) {
  if (result.ok()) return debug_form(*result);
  return kind_name(result.error().kind) + ": " + result.error().text;
}

// Calling the mutable accessor is what selects the kind. The message inside stays empty, yet it
// encodes to 0a 00, which differs from a request with no content.
Request credential() {
  Request r;
  r.mutable_credential();
  return r;
}

// Encodes to 20 bytes, the 0x14 in the frames below: 11 for the permissions, 2 for the action, 3
// for the timestamp (300 needs a two-byte varint), 2 for the batch, and 2 for the outer tag and
// length.
Request full_pull() {
  Request r;
  auto* pull = r.mutable_pull();
  pull->mutable_permissions()->set_share("\x01\x02\x03");
  pull->mutable_permissions()->set_presentation("\x04\x05");
  pull->set_action(2);
  pull->set_timestamp(300);
  pull->set_batch(1);
  return r;
}

// A Pass request whose encoding is exactly `size` bytes long.
Request pass_of_size(std::size_t size) {
  // Two tags and two lengths (of the kind and of the iid) come on top.
  for (std::size_t iid = size > 12 ? size - 12 : 0; iid <= size; ++iid) {
    // For size 128 the search starts at iid = 116 and stops at 124: inner is 1 + 1 + 124 = 126,
    // and 1 + 1 + 126 = 128. The start leaves room for two tags and two lengths of up to five
    // bytes each.
    const std::size_t inner = 1 + libp2p::varint::encoded_size(iid) + iid;
    if (1 + libp2p::varint::encoded_size(inner) + inner == size) {
      Request r;
      r.mutable_pass()->set_iid(std::string(iid, 'a'));
      return r;
    }
  }
  // Some sizes cannot be reached, because a length grows by a byte at 128: an iid of 125 gives 129
  // bytes and one of 126 gives 131, so 130 ends here.
  ADD_FAILURE() << "no Pass request of " << size << " bytes";
  return Request{};
}

TEST(Codec, ReadsFramesWhateverPiecesTheStreamGives) {
  const std::string pull = hex(encode(full_pull()));
  struct Case {
    const char* what;
    std::string input;
    std::string outcome;
    std::size_t consumed;
  };
  // The length must be in its shortest form to end: 80 00 does not count as zero, and reading goes
  // on until the input ends or ten bytes are used up. End of stream before the first byte is no
  // error but a message without content; after it, the same end is UnexpectedEof.
  const Case cases[] = {
      {"stream closed before a byte", "", "Request { content: None }", 0},
      {"Credential", "02 0a00", "Request { content: Some(Credential(Credential)) }", 3},
      {"a second frame is left unread", "02 0a00 02 0a00", "Request { content: Some(Credential(Credential)) }", 3},
      {"twenty-byte Pull", "14" + pull, debug_form(full_pull()), 21},
      {"end after a length byte", "80", "UnexpectedEof: unexpected end of file", 1},
      {"end after a zero-padded length", "8000", "UnexpectedEof: unexpected end of file", 2},
      {"a padded length does not end on a later byte", "8000 01 0a00", "UnexpectedEof: unexpected end of file", 5},
      {"length 10, four bytes", "0a 01020304", "UnexpectedEof: unexpected end of file", 5},
      {"ten continuation bytes", "80808080808080808080 0a00", "InvalidData: overflow in variable-length integer", 10},
      {"80 00 and eight more bytes", "8000 0000000000000000 0a00", "InvalidData: overflow in variable-length integer",
       10},
      {"one byte above the maximum", "818040 0a00",
       "InvalidData: Received data size (1048577 bytes) exceeds maximum (1048576 bytes)", 3},
      {"a ten-byte length", "ffffffffffffffffff01",
       "InvalidData: Received data size (18446744073709551615 bytes) exceeds maximum (1048576 bytes)", 10},
      {"bytes that do not decode", "03 520108",
       "InvalidData: failed to decode Protobuf message: Pull.permissions: Request.content: invalid wire type: Varint "
       "(expected LengthDelimited)",
       4},
  };
  const Codec codec;
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::numeric_limits<std::size_t>::max()}) {
    for (const auto& c : cases) {
      // A fresh stream for each case keeps the consumed count its own. Pieces of one byte split
      // the length and the body at every possible place.
      MemoryStream stream(H(c.input), piece);
      EXPECT_EQ(outcome(run(codec.read_request(stream))), c.outcome) << c.what << ", pieces of " << piece;
      // The count shows where reading stopped. For 81 80 40, which is 1 + 64 * 16384 = 1048577, it
      // is 3: the length is refused before the body is touched. In the two-frame case the second
      // frame stays in the stream.
      EXPECT_EQ(stream.consumed(), c.consumed) << c.what << ", pieces of " << piece;
    }
  }

  // 80 01 is the length 128.
  Request pass = pass_of_size(128);
  ASSERT_EQ(encode(pass).size(), 128u);
  // The frame is put together by hand, so this read does not depend on the codec's own writer.
  Bytes frame = H("8001");
  for (auto b : encode(pass)) frame.push_back(b);
  MemoryStream stream(frame);
  EXPECT_EQ(outcome(run(codec.read_request(stream))), debug_form(pass));

  // A decode failure carries the protobuf fault.
  MemoryStream bad(H("03 520108"));
  auto read = run(codec.read_request(bad));
  ASSERT_FALSE(read.ok());
  ASSERT_TRUE(read.error().decode.has_value());
  // The two entries are Pull.permissions and Request.content, the path that also appears in the
  // error text.
  EXPECT_EQ(read.error().decode->fields.size(), 2u);
}

TEST(Codec, MessagesUpToOneMebibyteTravelBothWays) {
  const Codec codec;
  // The upper size is the limit itself, which must still pass; the refusal starts one byte above
  // it.
  for (std::size_t size : {std::size_t{2049}, kMaxMessageSize}) {
    const Request request = pass_of_size(size);
    ASSERT_EQ(encode(request).size(), size);
    MemoryStream out({});
    ASSERT_TRUE(run(codec.write_request(out, request)).ok()) << size;
    // What the writer produced is fed straight back, in pieces of at most 65536 bytes, so the
    // largest message has to be gathered over many reads.
    MemoryStream in(out.written(), 65536);
    auto read = run(codec.read_request(in));
    ASSERT_TRUE(read.ok()) << size;
    EXPECT_EQ(read->pass().iid().size(), request.pass().iid().size());
  }
  // 1 MiB is 80 80 40.
  MemoryStream out({});
  ASSERT_TRUE(run(codec.write_request(out, pass_of_size(kMaxMessageSize))).ok());
  // 64 * 16384 = 1048576, so only the third byte carries value bits.
  EXPECT_EQ(hex(std::span(out.written()).first(3)), "808040");

  // One byte more fails at once, before anything is written.
  MemoryStream refused({});
  auto written = run(codec.write_request(refused, pass_of_size(kMaxMessageSize + 1)));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, CodecError::Kind::InvalidData);
  EXPECT_EQ(written.error().text, "Received data size (1048577 bytes) exceeds maximum (1048576 bytes)");
  EXPECT_TRUE(refused.written().empty());
  // A refused message leaves the sending half open as well, so the failed call has had no effect
  // on the stream.
  EXPECT_FALSE(refused.write_closed());
}

TEST(Codec, WritesOneFrameThenClosesTheSendingHalf) {
  Response sized;
  // 294 bytes of content plus a tag and a two-byte length make 297; the outer tag and two-byte
  // length bring that to 300. As a varint, 300 is ac 02 (44 + 2 * 128), so the whole frame has 302
  // bytes.
  sized.mutable_credential()->set_content(std::string(294, 'c'));
  ASSERT_EQ(encode(sized).size(), 300u);

  const Codec codec;
  MemoryStream a({});
  ASSERT_TRUE(run(codec.write_request(a, credential())).ok());
  EXPECT_EQ(hex(a.written()), "020a00");
  EXPECT_TRUE(a.write_closed());

  MemoryStream b({});
  ASSERT_TRUE(run(codec.write_request(b, full_pull())).ok());
  EXPECT_EQ(hex(b.written()), "14" + hex(encode(full_pull())));

  MemoryStream c({});
  ASSERT_TRUE(run(codec.write_response(c, sized)).ok());
  EXPECT_EQ(hex(std::span(c.written()).first(2)), "ac02");
  EXPECT_EQ(c.written().size(), 302u);

  MemoryStream d({});
  // A response without content encodes to zero bytes, but its length is still written. The peer
  // thus gets one 00 byte rather than a bare end of stream.
  ASSERT_TRUE(run(codec.write_response(d, Response{})).ok());
  EXPECT_EQ(hex(d.written()), "00");
}

TEST(Codec, StreamFaultsComeBackUnchanged) {
  const Codec codec;
  const auto reset = std::make_error_code(std::errc::connection_reset);
  // A reset is no end of stream: even before the first byte it fails.
  for (const char* input : {"", "02", "020a"}) {
    // The inputs put the fault before the length, between length and body, and inside the body. A
    // plain end of stream at the first place would have read as no content.
    MemoryStream stream(H(input));
    stream.fail_reads_at_end(reset);
    auto read = run(codec.read_response(stream));
    ASSERT_FALSE(read.ok()) << input;
    EXPECT_EQ(read.error().kind, CodecError::Kind::Stream) << input;
    EXPECT_EQ(read.error().stream, reset) << input;
    EXPECT_EQ(read.error().text, reset.message()) << input;
  }

  MemoryStream broken({});
  broken.fail_writes(std::make_error_code(std::errc::broken_pipe));
  auto written = run(codec.write_response(broken, Response{}));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, CodecError::Kind::Stream);
  EXPECT_EQ(written.error().stream, std::make_error_code(std::errc::broken_pipe));
}

// What normal use sends: a Push of five events with its permissions, and a
// PassList of four passes. Both are larger than 2048 bytes.
Request five_event_push() {
  // The event contents alone come to 5 * 420 = 2100 bytes. Each event is filled with its own
  // digit, so events that were swapped or mixed up would change the encoding.
  Request r;
  auto* push = r.mutable_push();
  push->mutable_permissions()->set_share(std::string(216, 's'));
  push->mutable_permissions()->set_presentation(std::string(712, 'p'));
  for (int i = 0; i < 5; ++i) {
    auto* event = push->add_events();
    event->set_sender("1f0c7a4e-9b1d-4c55-8e8f-0d6a3c2b7e91");
    event->set_content(std::string(420, static_cast<char>('0' + i)));
    event->set_action(2);
  }
  return r;
}

// The contents alone come to 4 * 640 = 2560 bytes, and each id repeats its own index, which makes
// a changed order visible.
Response four_pass_list() {
  Response r;
  for (int i = 0; i < 4; ++i) {
    auto* pass = r.mutable_pass_list()->add_pass();
    pass->set_id(std::string(32, static_cast<char>(i)));
    pass->set_key(std::string(120, 'k'));
    pass->set_content(std::string(640, 'c'));
  }
  return r;
}

TEST(Codec, ExchangesOverASocketPair) {
  const Request push = five_event_push();
  const Response list = four_pass_list();
  ASSERT_GT(encode(push).size(), 2048u);
  ASSERT_GT(encode(list).size(), 2048u);

  asio::io_context io;
  using Socket = asio::local::stream_protocol::socket;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  AsioByteStream<Socket> client(std::move(a));
  AsioByteStream<Socket> server(std::move(b));
  const Codec codec;

  // The answering side reads the request, sees the requester's half-close,
  // answers, and for a second exchange closes without answering.
  auto answer = [&]() -> asio::awaitable<std::string> {
    auto request = co_await codec.read_request(server);
    // Failures are returned as text because the ASSERT macros use a plain return, which a
    // coroutine does not allow. The text is checked once both sides have ended.
    if (!request.ok()) co_return "server read: " + request.error().text;
    if (encode(*request) != encode(push)) co_return "server read another request";
    std::uint8_t byte = 0;
    // A read of zero bytes is the end of the stream. It can come while the client still waits for
    // its answer only because write_request closes just the sending half.
    auto after = co_await server.read_some(std::span(&byte, 1));
    if (!after.ok() || *after != 0) co_return "request not followed by the end of the stream";
    auto written = co_await codec.write_response(server, list);
    if (!written.ok()) co_return "server write: " + written.error().text;
    co_return "answered";
  };
  auto ask = [&]() -> asio::awaitable<std::string> {
    auto written = co_await codec.write_request(client, push);
    if (!written.ok()) co_return "client write: " + written.error().text;
    auto response = co_await codec.read_response(client);
    if (!response.ok()) co_return "client read: " + response.error().text;
    if (encode(*response) != encode(list)) co_return "client read another response";
    co_return "got the list";
  };
  // The coroutines use the captures of the lambda objects, so answer and ask must stay alive until
  // io.run() returns. Calling a temporary lambda here would leave them dangling.
  auto answered = asio::co_spawn(io, answer(), asio::use_future);
  auto asked = asio::co_spawn(io, ask(), asio::use_future);
  // Returns once both coroutines have finished, so the get() calls below find their results ready.
  io.run();
  EXPECT_EQ(answered.get(), "answered");
  EXPECT_EQ(asked.get(), "got the list");
}

TEST(Codec, AnAnswerThatNeverComesReadsAsNoContent) {
  asio::io_context io;
  using Socket = asio::local::stream_protocol::socket;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  AsioByteStream<Socket> client(std::move(a));
  AsioByteStream<Socket> server(std::move(b));
  const Codec codec;

  auto drop = [&]() -> asio::awaitable<bool> {
    auto request = co_await codec.read_request(server);
    // Closing without a write gives the client an end of stream before any length byte, which the
    // codec reads as a response without content, not as an error.
    auto closed = co_await server.close_write();
    co_return request.ok() && closed.ok();
  };
  auto ask = [&]() -> asio::awaitable<std::string> {
    auto written = co_await codec.write_request(client, credential());
    if (!written.ok()) co_return written.error().text;
    auto response = co_await codec.read_response(client);
    co_return outcome(response);
  };
  auto dropped = asio::co_spawn(io, drop(), asio::use_future);
  auto asked = asio::co_spawn(io, ask(), asio::use_future);
  io.run();
  EXPECT_TRUE(dropped.get());
  EXPECT_EQ(asked.get(), "Response { content: None }");
}

}  // namespace
}  // namespace zarnu_protocol::p2p
