// yamux sessions against a scripted peer that writes and reads raw frames,
// and two of our sessions against each other for bulk data.
#include "libp2p/src/transport/yamux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "libp2p/fuzz/scripted_stream.h"
#include "libp2p/src/transport/errors.h"
#include "libp2p/tests/transport/transport_test_util.h"

namespace libp2p::yamux {
namespace {

using transport::Awaitable;
using transport::Errc;

Header hdr(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return Header{type, flags, id, length};
}

struct Frame {
  Header header;
  Bytes payload;
};

Awaitable<bool> send(transport::ByteStream& peer, Header header, BytesView payload = {}) {
  auto head = encode(header);
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  co_return !co_await peer.write(out);
}

Awaitable<std::optional<Frame>> receive(transport::ByteStream& peer) {
  std::array<std::uint8_t, kHeaderSize> raw{};
  if (co_await transport::read_exact(peer, raw)) co_return std::nullopt;
  auto header = decode(raw);
  if (!header) co_return std::nullopt;
  Frame frame{*header, {}};
  if (header->type == FrameType::Data) {
    frame.payload.resize(header->length);
    if (co_await transport::read_exact(peer, frame.payload)) co_return std::nullopt;
  }
  co_return frame;
}

// Reads frames until one matches; nothing when the connection ends first.
template <typename Pred>
Awaitable<std::optional<Frame>> receive_until(transport::ByteStream& peer, Pred pred) {
  for (;;) {
    auto frame = co_await receive(peer);
    if (!frame || pred(*frame)) co_return frame;
  }
}

// Our session (the listener) and, at the other end of a loopback
// connection, the peer a test scripts frame by frame.
struct ScriptedPeer {
  explicit ScriptedPeer(Config config = {}) {
    auto [a, b] = testing::tcp_pair(context);
    peer = std::move(a);
    session = Session::start(std::move(b), Session::Role::Server, config);
  }
  ~ScriptedPeer() { session->close(); }

  boost::asio::io_context context;
  std::unique_ptr<transport::TcpStream> peer;
  std::shared_ptr<Session> session;
};

class YamuxTest : public ::testing::Test, protected ScriptedPeer {};

TEST_F(YamuxTest, AnswersPingsWithTheSameValue) {
  auto task = [&]() -> Awaitable<std::uint32_t> {
    co_await send(*peer, hdr(FrameType::Ping, flag::kSyn, 0, 0xfeedbeef));
    auto pong = co_await receive(*peer);
    co_return pong && pong->header.type == FrameType::Ping && pong->header.flags == flag::kAck ? pong->header.length
                                                                                               : 0u;
  };
  EXPECT_EQ(testing::run(context, task()), 0xfeedbeefu);
}

// Our writer never goes past the window the peer granted, and goes on as
// soon as the peer grants more.
TEST_F(YamuxTest, WriterStopsAtTheWindowAndResumesOnUpdate) {
  const std::size_t total = kInitialWindow + 100000;
  Bytes data(total);
  for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto writer = [&]() -> Awaitable<void> {
    auto stream = session->open_stream().value();
    co_await stream->write(data);
    co_await stream->close_write();
    // Keep the stream until the peer has it all.
    co_await testing::sleep_for(std::chrono::milliseconds(2000));
  };
  auto task = [&]() -> Awaitable<std::string> {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, writer(), boost::asio::detached);
    Bytes got;
    std::uint32_t id = 0;
    while (got.size() < kInitialWindow) {
      auto frame = co_await receive(*peer);
      if (!frame) co_return "connection ended";
      if (frame->header.flags & flag::kSyn) id = frame->header.stream_id;
      got.insert(got.end(), frame->payload.begin(), frame->payload.end());
    }
    if (got.size() != kInitialWindow) co_return "past the window: " + std::to_string(got.size());
    if (id != 2) co_return "server ids are even, got " + std::to_string(id);
    // Nothing more comes while the window is closed (the ping's answer is
    // the next frame).
    co_await send(*peer, hdr(FrameType::Ping, flag::kSyn, 0, 1));
    auto next = co_await receive(*peer);
    if (!next || next->header.type != FrameType::Ping) co_return "data beyond the window";
    co_await send(*peer, hdr(FrameType::WindowUpdate, 0, id, kInitialWindow));
    for (;;) {
      auto frame = co_await receive(*peer);
      if (!frame) co_return "connection ended";
      got.insert(got.end(), frame->payload.begin(), frame->payload.end());
      if (frame->header.flags & flag::kFin) break;
    }
    co_return got == data ? "ok" : "data differs";
  };
  EXPECT_EQ(testing::run(context, task()), "ok");
}

// An inbound stream is acknowledged, its data read, a reset ends it, and
// the peer's window is granted back as we read.
TEST_F(YamuxTest, InboundStreamLifecycle) {
  auto task = [&]() -> Awaitable<std::string> {
    Bytes chunk(200000, 0x5a);
    co_await send(*peer, hdr(FrameType::Data, flag::kSyn, 1, static_cast<std::uint32_t>(chunk.size())), chunk);
    auto stream = co_await session->accept_stream();
    if (!stream) co_return "no stream";
    auto ack = co_await receive(*peer);
    if (!ack || ack->header.flags != flag::kAck || ack->header.stream_id != 1) co_return "no ack";
    Bytes read(chunk.size());
    if (co_await transport::read_exact(**stream, read)) co_return "read failed";
    auto update = co_await receive(*peer);
    if (!update || update->header.type != FrameType::WindowUpdate || update->header.length != 200000)
      co_return "no window update";
    co_await send(*peer, hdr(FrameType::WindowUpdate, flag::kRst, 1, 0x1004));
    std::uint8_t byte;
    auto after = co_await (*stream)->read_some(std::span(&byte, 1));
    if (after || after.error() != make_error_code(Errc::stream_reset)) co_return "not reset";
    co_return "ok";
  };
  EXPECT_EQ(testing::run(context, task()), "ok");
}

// A peer may open an id again once its stream is reset; the old stream,
// still held and dropped later, must not take the new one's place.
TEST_F(YamuxTest, AnIdOpenedAgainOutlivesTheOldStream) {
  auto task = [&]() -> Awaitable<std::string> {
    const Bytes first = {'o', 'l', 'd'};
    co_await send(*peer, hdr(FrameType::Data, flag::kSyn, 1, 3), first);
    auto old_stream = co_await session->accept_stream();
    if (!old_stream) co_return "no first stream";
    co_await send(*peer, hdr(FrameType::WindowUpdate, flag::kRst, 1, 0));
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    co_await send(*peer, hdr(FrameType::Data, flag::kSyn, 1, 5), hello);
    auto again = co_await session->accept_stream();
    if (!again) co_return "no second stream";
    old_stream->reset();
    const Bytes world = {'w', 'o', 'r', 'l', 'd'};
    co_await send(*peer, hdr(FrameType::Data, flag::kFin, 1, 5), world);
    Bytes read(10);
    if (co_await transport::read_exact(**again, read)) co_return "read failed";
    if (std::string(read.begin(), read.end()) != "helloworld")
      co_return "read " + std::string(read.begin(), read.end());
    co_return "ok";
  };
  EXPECT_EQ(testing::run(context, task(), std::chrono::seconds(10)), "ok");
}

// A peer may spend a stream's whole window in one frame, be it the window
// every stream starts with or the wider one the swarm grants; a byte past
// it ends the session with a go-away naming a protocol error.
TEST(YamuxWindow, APeerMaySpendTheWholeWindowAndNoMore) {
  const std::uint32_t mib = 1024 * 1024;
  struct Case {
    const char* name;
    std::uint32_t window;
    std::vector<std::uint32_t> frames;
    std::string outcome;
  };
  const Case cases[] = {
      {"one frame fills a wide window", mib, {mib}, "delivered"},
      {"one frame fills the first window", kInitialWindow, {kInitialWindow}, "delivered"},
      {"one frame past a wide window", mib, {mib + 1}, "receive window exceeded"},
      {"a byte after a wide window is full", mib, {mib, 1}, "receive window exceeded"},
      {"a byte after the first window is full", kInitialWindow, {kInitialWindow, 1}, "receive window exceeded"},
  };
  for (const auto& c : cases) {
    Config config;
    config.receive_window = c.window;
    ScriptedPeer scripted(config);
    auto& peer = *scripted.peer;
    auto& session = scripted.session;
    auto task = [&]() -> Awaitable<std::string> {
      co_await send(peer, hdr(FrameType::WindowUpdate, flag::kSyn, 1, 0));
      auto ack = co_await receive(peer);
      if (!ack || ack->header.flags != flag::kAck || ack->header.length != c.window - kInitialWindow)
        co_return "no ack granting the window";
      auto stream = co_await session->accept_stream();
      if (!stream) co_return "no stream";
      Bytes sent;
      for (std::size_t i = 0; i < c.frames.size(); ++i) {
        Bytes chunk(c.frames[i]);
        for (std::size_t j = 0; j < chunk.size(); ++j) {
          const std::size_t at = sent.size() + j;
          chunk[j] = static_cast<std::uint8_t>(at * 131 + at / 997);
        }
        const bool last = i + 1 == c.frames.size();
        co_await send(peer, hdr(FrameType::Data, last ? flag::kFin : 0, 1, c.frames[i]), chunk);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
      }
      // The ping's answer comes once every frame before it was taken; the
      // stream is read only then, so no window comes back in between.
      co_await send(peer, hdr(FrameType::Ping, flag::kSyn, 0, 1));
      auto reply = co_await receive_until(
          peer, [](const Frame& f) { return f.header.type == FrameType::Ping || f.header.type == FrameType::GoAway; });
      if (!reply) co_return "connection ended";
      if (reply->header.type == FrameType::GoAway) {
        if (reply->header.length != go_away::kProtocolError) co_return "go-away without a protocol error";
        co_await session->wait_closed();
        co_return session->close_reason().message();
      }
      Bytes got(sent.size());
      if (co_await transport::read_exact(**stream, got)) co_return "read failed";
      std::uint8_t more;
      auto after = co_await (*stream)->read_some(std::span(&more, 1));
      if (after || after.error() != boost::asio::error::eof) co_return "no end after the data";
      co_return got == sent ? "delivered" : "delivered other bytes";
    };
    EXPECT_EQ(testing::run(scripted.context, task()), c.outcome) << c.name;
  }
}

// A Data frame for a stream we do not hold (never opened, reset, refused)
// is read past when it is no longer than the window we grant, and ends the
// session at its header when it is longer. The peer supplies only the bytes
// listed and then hangs up: a session that waited for a declared length
// would end on the missing bytes (the hang-up) instead, and one that set
// aside room for a whole frame shows in the largest read.
TEST(YamuxWindow, FramesForStreamsWeDoNotHold) {
  const std::uint32_t window = 1024 * 1024;
  auto frame = [](Header header, std::size_t supplied) {
    auto head = encode(header);
    Bytes out(head.begin(), head.end());
    out.resize(out.size() + supplied, 0x77);
    return out;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const Bytes open_one = frame(hdr(FrameType::WindowUpdate, flag::kSyn, 1, 0), 0);
  const Bytes ping = frame(hdr(FrameType::Ping, flag::kSyn, 0, 7), 0);
  struct Case {
    const char* name;
    Bytes input;
    // session_closed: the session read to the peer's hang-up.
    Errc reason;
  };
  const Case cases[] = {
      {"4 GiB declared on a stream never opened", frame(hdr(FrameType::Data, 0, 1, 0xffffffffu), 8),
       Errc::message_too_large},
      {"4 GiB declared opening a stream", frame(hdr(FrameType::Data, flag::kSyn, 1, 0xffffffffu), 8),
       Errc::window_exceeded},
      {"4 GiB declared opening a stream we refuse",
       join({open_one, frame(hdr(FrameType::Data, flag::kSyn, 3, 0xffffffffu), 8)}), Errc::message_too_large},
      {"a byte more than the window on a stream never opened",
       frame(hdr(FrameType::Data, 0, 1, window + 1), window + 1), Errc::message_too_large},
      {"the whole window on a stream never opened", join({frame(hdr(FrameType::Data, 0, 1, window), window), ping}),
       Errc::session_closed},
      {"the whole window on a reset stream",
       join({open_one, frame(hdr(FrameType::WindowUpdate, flag::kRst, 1, 0), 0),
             frame(hdr(FrameType::Data, 0, 1, window), window), ping}),
       Errc::session_closed},
      {"the whole window opening a stream we refuse",
       join({open_one, frame(hdr(FrameType::Data, flag::kSyn, 3, window), window), ping}), Errc::session_closed},
  };
  for (const auto& c : cases) {
    boost::asio::io_context context;
    auto scripted = std::make_unique<fuzzing::ScriptedStream>(context, c.input);
    auto* peer = scripted.get();
    Config config;
    config.receive_window = window;
    config.max_streams = 1;
    auto session = Session::start(std::move(scripted), Session::Role::Server, config);
    context.run();
    EXPECT_TRUE(session->is_closed()) << c.name;
    EXPECT_EQ(session->close_reason().message(), make_error_code(c.reason).message()) << c.name;
    EXPECT_LE(peer->largest_read(), 64 * 1024u) << c.name;
  }
}

TEST_F(YamuxTest, GoAwayStopsNewStreamsOnly) {
  auto task = [&]() -> Awaitable<std::string> {
    auto open = session->open_stream();
    if (!open) co_return "open failed";
    co_await send(*peer, hdr(FrameType::GoAway, 0, 0, go_away::kNormal));
    co_await send(*peer, hdr(FrameType::Ping, flag::kSyn, 0, 9));
    co_await receive_until(*peer, [](const Frame& f) { return f.header.type == FrameType::Ping; });
    if (session->open_stream()) co_return "opened after go-away";
    const Bytes hi = {'h', 'i'};
    co_await send(*peer, hdr(FrameType::Data, 0, (*open)->id(), 2), hi);
    Bytes two(2);
    if (co_await transport::read_exact(**open, two)) co_return "old stream broken";
    co_return std::string(two.begin(), two.end());
  };
  EXPECT_EQ(testing::run(context, task()), "hi");
}

// Closing right after a write still delivers what was written, then the
// go-away.
TEST_F(YamuxTest, CloseFlushesWhatWasWritten) {
  auto task = [&]() -> Awaitable<std::string> {
    auto stream = session->open_stream().value();
    const Bytes reply = {'b', 'y', 'e'};
    co_await stream->write(reply);
    co_await stream->close_write();
    session->close();
    std::string seen;
    for (;;) {
      auto frame = co_await receive(*peer);
      if (!frame) co_return seen + "|end";
      seen += std::string(frame->payload.begin(), frame->payload.end());
      if (frame->header.type == FrameType::GoAway) co_return seen + "|go-away";
    }
  };
  EXPECT_EQ(testing::run(context, task()), "bye|go-away");
}

// A peer whose every frame is in `input` and which never reads what we
// send: our writes stay pending for ever.
class DeafPeer final : public transport::ByteStream {
 public:
  DeafPeer(boost::asio::io_context& context, Bytes input)
      : executor_(context.get_executor()), input_(std::move(input)), never_(executor_) {}
  std::size_t consumed() const { return at_; }

  boost::asio::any_io_executor get_executor() override { return executor_; }
  Awaitable<transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (aborted_) co_return Err(make_error_code(boost::asio::error::operation_aborted));
    std::size_t n = std::min(out.size(), input_.size() - at_);
    if (n == 0) co_return Err(make_error_code(boost::asio::error::eof));
    std::memcpy(out.data(), input_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  Awaitable<transport::error_code> write(BytesView) override {
    while (!aborted_) co_await never_.wait();
    co_return make_error_code(boost::asio::error::operation_aborted);
  }
  Awaitable<transport::error_code> close_write() override { co_return transport::error_code{}; }
  void abort() override {
    aborted_ = true;
    never_.notify();
  }

 private:
  boost::asio::any_io_executor executor_;
  Bytes input_;
  std::size_t at_ = 0;
  transport::Notifier never_;
  bool aborted_ = false;
};

// Pings from a peer that never reads our pongs: we stop reading it once
// twice the queue limit waits, so its flood costs bounded memory.
TEST(YamuxMemory, UnreadAnswersStopTheReading) {
  boost::asio::io_context context;
  Bytes flood;
  for (std::uint32_t i = 0; i < 100000; ++i) {
    auto head = encode(hdr(FrameType::Ping, flag::kSyn, 0, i));
    flood.insert(flood.end(), head.begin(), head.end());
  }
  auto peer = std::make_unique<DeafPeer>(context, flood);
  auto* deaf = peer.get();
  Config config;
  config.write_queue_limit = 64 * 1024;
  auto session = Session::start(std::move(peer), Session::Role::Server, config);
  while (context.poll() > 0) {
  }
  EXPECT_LE(session->queued_bytes(), 2 * config.write_queue_limit + kHeaderSize);
  EXPECT_LT(deaf->consumed(), flood.size());
  EXPECT_FALSE(session->is_closed());
  session->close();
  while (context.poll() > 0) {
  }
}

// Two of our sessions: 1 MiB each way on 20 streams at once.
TEST(YamuxPair, ManyStreamsOfBulkData) {
  boost::asio::io_context context;
  auto [a, b] = testing::tcp_pair(context);
  auto client = Session::start(std::move(a), Session::Role::Client);
  auto server = Session::start(std::move(b), Session::Role::Server);
  auto echo = [&]() -> Awaitable<void> {
    for (;;) {
      auto stream = co_await server->accept_stream();
      if (!stream) co_return;
      auto each = [](std::shared_ptr<Stream> s) -> Awaitable<void> {
        std::array<std::uint8_t, 10000> buffer{};
        for (;;) {
          auto n = co_await s->read_some(buffer);
          if (!n) break;
          if (co_await s->write(BytesView(buffer.data(), *n))) co_return;
        }
        co_await s->close_write();
      };
      boost::asio::co_spawn(server->get_executor(), each(std::move(*stream)), boost::asio::detached);
    }
  };
  boost::asio::co_spawn(context, echo(), boost::asio::detached);
  const std::size_t size = 1024 * 1024;
  auto one = [&](int seed) -> Awaitable<bool> {
    auto stream = client->open_stream().value();
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * seed + seed);
    auto writer = [](std::shared_ptr<Stream> s, const Bytes& d) -> Awaitable<void> {
      co_await s->write(d);
      co_await s->close_write();
    };
    boost::asio::co_spawn(context, writer(stream, data), boost::asio::detached);
    Bytes back(size);
    if (co_await transport::read_exact(*stream, back)) co_return false;
    co_return back == data;
  };
  auto all = [&]() -> Awaitable<int> {
    std::vector<std::shared_ptr<int>> done;
    int ok = 0, finished = 0;
    auto executor = co_await boost::asio::this_coro::executor;
    transport::Notifier notifier(executor);
    for (int i = 1; i <= 20; ++i) {
      boost::asio::co_spawn(executor, one(i), [&](std::exception_ptr, bool good) {
        ok += good;
        ++finished;
        notifier.notify();
      });
    }
    while (finished < 20) co_await notifier.wait();
    co_return ok;
  };
  EXPECT_EQ(testing::run(context, all()), 20);
  client->close();
  server->close();
}

}  // namespace
}  // namespace libp2p::yamux
