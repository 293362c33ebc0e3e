// identify messages: the encoding both ways, merging, and the limits a
// reader keeps against a peer that sends too much.
#include "libp2p/src/identify/identify.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libp2p/src/transport/errors.h"

namespace libp2p::identify {
namespace {

// A stream that hands out fixed bytes, then the end.
class FixedStream final : public transport::ByteStream {
 public:
  FixedStream(boost::asio::any_io_executor executor, Bytes data) : executor_(executor), data_(std::move(data)) {}
  boost::asio::any_io_executor get_executor() override { return executor_; }
  // Copies as much as fits in `out` and moves `at_` past it, so one message may take several
  // reads. Once `at_` reaches the end, every read gives eof; with empty data that is the very
  // first one.
  transport::Awaitable<transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (at_ == data_.size()) co_return Err(make_error_code(boost::asio::error::eof));
    std::size_t n = std::min(out.size(), data_.size() - at_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    co_return n;
  }
  // Output is dropped and reported as written, since these tests only read from the stream.
  transport::Awaitable<transport::error_code> write(BytesView) override { co_return transport::error_code(); }
  transport::Awaitable<transport::error_code> close_write() override { co_return transport::error_code(); }
  void abort() override {}

 private:
  boost::asio::any_io_executor executor_;
  Bytes data_;
  std::size_t at_ = 0;
};

// co_spawn wants a result type with a default value.
transport::Awaitable<void> read_into(FixedStream& stream, std::optional<transport::IoResult<Info>>& result) {
  result = co_await read(stream);
}

// Runs the reader over `bytes` to its end on a context of its own. The coroutine holds references
// to `stream` and `result`, so both must live until `run` returns; `result` is filled by then,
// which the dereference relies on.
transport::IoResult<Info> read_all(const Bytes& bytes) {
  boost::asio::io_context context;
  FixedStream stream(context.get_executor(), bytes);
  std::optional<transport::IoResult<Info>> result;
  boost::asio::co_spawn(context, read_into(stream, result), boost::asio::detached);
  context.run();
  return *result;
}

Info full() {
  Info info;
  info.public_key = Ed25519PrivateKey::generate().public_key();
  info.listen_addrs = {Multiaddr::parse("/ip4/127.0.0.1/tcp/4001").value(),
                       Multiaddr::parse("/ip6/::1/tcp/4002").value()};
  info.protocols = {"/ipfs/id/1.0.0", "/zarnu/0.1.0"};
  info.observed_addr = Multiaddr::parse("/ip4/192.0.2.1/tcp/555").value();
  info.protocol_version = "/ipfs/id/1.0.0";
  info.agent_version = "agent";
  return info;
}

Info agent_only() {
  Info info;
  info.agent_version = "x";
  return info;
}

// Joins the parts without a separator. Encoded messages can follow each other this way because
// each starts with its own length.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Identify, RoundTripAndSplitMessages) {
  auto info = full();
  auto read_back = read_all(encode(info));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, info);

  // Lists sent in two messages append; the end of the stream is the end.
  Info first = info, second;
  // The first message keeps one address and all the single fields; the second carries only the
  // other address. Equality with `info` therefore also shows that fields absent from a later
  // message do not clear earlier ones.
  first.listen_addrs.resize(1);
  second.listen_addrs = {info.listen_addrs[1]};
  auto merged = read_all(concat({encode(first), encode(second)}));
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, info);

  // An end before any message is a valid, empty answer, unlike an end inside a message.
  EXPECT_EQ(*read_all({}), Info{});
}

TEST(Identify, UnknownAddressFormsAreSkipped) {
  // listen_addrs (field 2) holding one address we cannot read and one we can.
  auto good = Multiaddr::parse("/ip4/10.0.0.1/tcp/1").value().to_bytes();
  // `decode` takes a bare message, so there is no length in front. 0x12 is field 2 with a
  // length-delimited value (2 * 8 + 2 = 18); the first entry is the two bytes ff ff. The size of
  // `good` fits one varint byte because it is below 128.
  Bytes message = {0x12, 0x02, 0xff, 0xff, 0x12, static_cast<std::uint8_t>(good.size())};
  message.insert(message.end(), good.begin(), good.end());
  auto info = decode(message);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->listen_addrs.size(), 1u);
}

TEST(Identify, ReaderLimits) {
  struct Case {
    const char* what;
    Bytes bytes;
    transport::Errc error;
  };
  // A varint, low seven bits first: 1 + 64 * 128 = 8193, one more than 8 KiB. The whole body
  // follows, so the refusal comes from the size and not from a stream that ends early.
  Bytes too_long = {0x81, 0x40};  // 8193
  too_long.resize(too_long.size() + 8193, 0);
  Bytes eleven;
  for (int i = 0; i < 11; ++i) eleven = concat({eleven, encode(agent_only())});
  // The length 2, then field 1 (0x0a) with an empty value.
  Bytes bad_key = {0x02, 0x0a, 0x00};  // public_key of zero bytes
  // Many short entries, each message within its size: too many in all.
  auto many = [](std::size_t count, bool addresses) {
    Info info;
    for (std::size_t i = 0; i < count; ++i) {
      if (addresses) {
        info.listen_addrs.push_back(*Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(i + 1)));
      } else {
        info.protocols.push_back("/p/" + std::to_string(i));
      }
    }
    return info;
  };
  // Entries are counted over all messages of a stream: 100 + 29 = 129. Numbering restarts in each
  // `many` call, so the last 29 repeat earlier addresses, and repeats count too.
  const Bytes too_many_addresses = concat({encode(many(100, true)), encode(many(29, true))});
  const Bytes too_many_protocols = concat({encode(many(200, false)), encode(many(57, false))});
  // In the last case the length 1 is honoured, but 0xff announces another varint byte that the
  // message does not have. The stream itself is complete, hence a protocol violation rather than
  // eof.
  const Case cases[] = {
      {"129 addresses", too_many_addresses, transport::Errc::message_too_large},
      {"257 protocols", too_many_protocols, transport::Errc::message_too_large},
      {"a message over 8 KiB", too_long, transport::Errc::message_too_large},
      {"eleven messages", eleven, transport::Errc::message_too_large},
      {"a key that does not decode", bad_key, transport::Errc::protocol_violation},
      {"bytes that are no protobuf", Bytes{0x01, 0xff}, transport::Errc::protocol_violation},
  };
  for (const auto& c : cases) {
    auto result = read_all(c.bytes);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  // At the limits, and ten messages, are fine.
  EXPECT_TRUE(read_all(concat({encode(many(100, true)), encode(many(28, true))})));
  // 200 + 56 = 256 protocols, exactly the most a reader takes.
  EXPECT_TRUE(read_all(concat({encode(many(200, false)), encode(many(56, false))})));
  Bytes ten;
  for (int i = 0; i < 10; ++i) ten = concat({ten, encode(agent_only())});
  EXPECT_TRUE(read_all(ten));
  // A truncated message is an error, not an empty answer.
  auto whole = encode(full());
  // The length in front still promises the three missing bytes, so the reader meets the end of the
  // stream in mid-message.
  auto cut = read_all(Bytes(whole.begin(), whole.end() - 3));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), boost::asio::error::eof);
}

TEST(Identify, MergeKeepsWhatAnUpdateLeavesOut) {
  auto base = full();
  Info update;
  update.agent_version = "newer";
  update.protocols = {"/only/1.0.0"};
  auto merged = base;
  // A list present in the update replaces the old one here, whereas messages read from one stream
  // append. The empty `listen_addrs` and the unset key count as left out, so an update cannot
  // clear them this way.
  merge(merged, update);
  EXPECT_EQ(merged.agent_version, "newer");
  EXPECT_EQ(merged.protocols, update.protocols);
  EXPECT_EQ(merged.listen_addrs, base.listen_addrs);
  EXPECT_EQ(merged.public_key, base.public_key);
}

}  // namespace
}  // namespace libp2p::identify
