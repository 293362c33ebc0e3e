/*
 * Runs the chunked content steps against a test node: plaintext is split into chunks of
 * kChunkSize, each sealed under a key and its index, written to an MFS file named by the entry id,
 * fixed to a cid and later read back by that cid. Damaged streams are built by sealing chunks
 * locally and adding their bytes to the node directly, so the reader meets them without the
 * writer's help. The last two tests leave content aside and pin down how InFlight hands a step's
 * exception or result to those who wait for it, and what a cancelled wait does to the step.
 */
#include "protocol/src/client/files/content.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "common/src/event.h"
#include "protocol/tests/client/files/node_fixture.h"

namespace zarnu_protocol::client::files::content {
namespace {

using sealing::kChunkSize;
using testing::NodeFixture;

class Content : public NodeFixture {};

// Consecutive bytes counting up from three times `first`, wrapping at 256: key_of(1) starts 3, 4,
// 5 and key_of(2) starts 6, 7, 8. Small different arguments therefore give different keys, which
// the wrong-key check depends on.
sealing::Key key_of(std::uint8_t first) {
  sealing::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first * 3 + i);
  return key;
}

// The sealed stream of `plain` under `key`, chunk by chunk.
std::vector<std::string> sealed_chunks(const sealing::Key& key, const std::string& plain) {
  std::vector<std::string> chunks;
  for (std::uint64_t i = 0; i < sealing::chunk_count(plain.size()); ++i) {
    // substr clamps at the end of `plain`, so the last piece may be short. When the length is a
    // whole number of chunks, the offset equals the size and the piece is empty, which substr
    // still allows.
    chunks.push_back(*sealing::seal(key, i, std::string_view(plain).substr(i * kChunkSize, kChunkSize)));
  }
  return chunks;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

TEST_F(Content, ChunksWrittenIntoTheMfsFileReadBackByCid) {
  const auto ipfs = connected_ipfs();
  const auto key = key_of(1);
  // Two full chunks and a third of 100 bytes, so the loops below cover indexes 0 to 2 and the
  // short last one. Chunks are written in order because each is appended to what the file already
  // holds.
  const std::string plain = zarnu_kubo::testing::chacha_bytes(2 * kChunkSize + 100, "content");
  const std::uint64_t eid = 4242;
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto written =
        run(write_chunk(ipfs, eid, key, i, std::string_view(plain).substr(i * kChunkSize, kChunkSize), kNodeBound));
    ASSERT_TRUE(written);
  }
  auto fixed = run(fix(ipfs, eid, kNodeBound));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->sealed_size, sealing::sealed_size(plain.size()));
  // The cid is taken before the MFS file goes: the stat on /4242 then fails, while the reads below
  // still find the content by its cid.
  ASSERT_TRUE(run(remove(ipfs, eid, kNodeBound)));
  EXPECT_NE(node().post("files/stat?arg=%2F4242").status, 200);
  std::string back;
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto chunk = run(read_chunk(ipfs, fixed->cid, key, plain.size(), i, kNodeBound));
    ASSERT_TRUE(chunk) << i;
    back += *chunk;
  }
  EXPECT_EQ(back, plain);
  // Chunk 0 empties what an earlier attempt left in the file.
  ASSERT_TRUE(run(write_chunk(ipfs, eid, key, 0, "x", kNodeBound)));
  auto again = run(fix(ipfs, eid, kNodeBound));
  ASSERT_TRUE(again);
  // One byte of plaintext and its 16-byte tag. Any larger size would mean that the three chunks'
  // bytes, or part of them, were still in the file.
  EXPECT_EQ(again->sealed_size, 17u);
}

TEST_F(Content, DamagedStreamsDoNotOpen) {
  const auto ipfs = connected_ipfs();
  const auto key = key_of(2);
  const std::string plain = zarnu_kubo::testing::chacha_bytes(2 * kChunkSize + 10, "damaged");
  const auto chunks = sealed_chunks(key, plain);
  ASSERT_EQ(chunks.size(), 3u);
  const std::string whole = joined(chunks);
  const std::string good = node().add(whole);
  // Proves that the intact stream opens at the index most cases use, so the refusals below come
  // from the damage and not from the setup.
  ASSERT_TRUE(run(read_chunk(ipfs, good, key, plain.size(), 2, kNodeBound)));

  // The damage may lie in the stream or in what the caller claims about it. With 10 bytes in the
  // last chunk, a recorded size one larger asks for 11 bytes and a tag where the stream ends a
  // byte sooner; index 3 lies past the three chunks that the size allows.
  struct Case {
    const char* what;
    std::string stream;
    std::uint64_t size;  // recorded plaintext size
    std::uint64_t index;
  };
  const Case cases[] = {
      {"two chunks swapped", joined({chunks[1], chunks[0], chunks[2]}), plain.size(), 0},
      {"the last chunk dropped", joined({chunks[0], chunks[1]}), plain.size(), 2},
      {"the last chunk cut short", whole.substr(0, whole.size() - 3), plain.size(), 2},
      {"a chunk read past the recorded end", whole, plain.size(), 3},
      {"a size that claims more than the stream holds", whole, plain.size() + 1, 2},
  };
  for (const auto& c : cases) {
    const std::string cid = node().add(c.stream);
    auto chunk = run(read_chunk(ipfs, cid, key, c.size, c.index, kNodeBound));
    ASSERT_FALSE(chunk) << c.what;
    // The kind matters as much as the failure: the node delivered what it had, so this must not
    // look like an Ipfs error.
    EXPECT_EQ(chunk.error().kind(), Error::Kind::Opening) << c.what;
  }
  auto wrong_key = run(read_chunk(ipfs, good, key_of(3), plain.size(), 0, kNodeBound));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind(), Error::Kind::Opening);
}

TEST_F(Content, AnEmptyFinalChunkMarksAWholeNumberOfChunks) {
  const auto ipfs = connected_ipfs();
  const auto key = key_of(4);
  const std::string plain = zarnu_kubo::testing::chacha_bytes(kChunkSize, "whole");
  const auto chunks = sealed_chunks(key, plain);
  // A plaintext of exactly kChunkSize bytes gives two chunks, the second holding nothing but its
  // tag. That tag is what lets a reader tell a complete stream from one whose end was lost.
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[1].size(), sealing::kTagSize);
  const std::string with_end = node().add(joined(chunks));
  auto end = run(read_chunk(ipfs, with_end, key, plain.size(), 1, kNodeBound));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  const std::string without_end = node().add(chunks[0]);
  // The data chunk is whole here, yet asking for index 1 must fail instead of passing for an empty
  // end.
  EXPECT_FALSE(run(read_chunk(ipfs, without_end, key, plain.size(), 1, kNodeBound)));
}

TEST_F(Content, WithoutANodeEveryStepGivesTheIpfsError) {
  const auto ipfs = detached_ipfs();
  const auto key = key_of(5);
  auto written = run(write_chunk(ipfs, 1, key, 0, "a", kNodeBound));
  ASSERT_FALSE(written);
  ASSERT_EQ(written.error().kind(), Error::Kind::Ipfs);
  EXPECT_EQ(written.error().ipfs_error()->text(), "[E20003] start ipfs daemon process first");
  EXPECT_FALSE(run(fix(ipfs, 1, kNodeBound)));
  EXPECT_FALSE(run(remove(ipfs, 1, kNodeBound)));
  EXPECT_FALSE(run(read_chunk(ipfs, "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH", key, 0, 0, kNodeBound)));
}

// A step awaited later must hand on an exception too: its waiter would
// otherwise wait for ever, and with it the call that holds the table's
// lock.
TEST_F(Content, AStepThatThrowsThrowsWhereItIsTaken) {
  auto throwing = []() -> Reply<int> {
    throw std::runtime_error("step broke");
    // Never reached, but the co_return makes the lambda a coroutine. Without it the throw would
    // leave the call itself, before InFlight had a step to hold.
    co_return 1;
  };
  auto taking = [&](bool late) -> boost::asio::awaitable<std::string> {
    auto flight = InFlight<int>::start(co_await boost::asio::this_coro::executor, throwing());
    // Taken after the step ended, or while it may still run.
    if (late) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    try {
      (void)co_await flight->take();
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  };
  for (const bool late : {false, true}) {
    auto taken = boost::asio::co_spawn(runtime_executor(), taking(late), boost::asio::use_future);
    // A lost exception would leave the waiter suspended, so the bounded wait turns a hang into a
    // failed check.
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready) << late;
    EXPECT_EQ(taken.get(), "step broke") << late;
  }
}

// A caller that hangs up stops waiting for a step at once; the step runs
// on, and a later wait (a discard that lands a writer's chunks) still
// gets its result.
TEST_F(Content, AWaitEndsWithItsCallerAndTheStepRunsOn) {
  const auto released = std::make_shared<zarnu_common::Event>(runtime_executor());
  // The event comes in as a by-value parameter, which the coroutine frame keeps; a captured one
  // would live in the lambda object instead.
  auto held_back = [](std::shared_ptr<zarnu_common::Event> until) -> Reply<int> {
    co_await until->wait();
    co_return 7;
  };
  const auto flight = InFlight<int>::start(runtime_executor(), held_back(released));
  // However the test ends, the step does.
  struct Release {
    ~Release() { event->set(); }
    std::shared_ptr<zarnu_common::Event> event;
  } release{released};
  auto taking = [](std::shared_ptr<InFlight<int>> from) -> boost::asio::awaitable<int> {
    auto taken = co_await from->take();
    co_return taken ? *taken : -1;
  };
  // A cancellation signal is not thread-safe, so the waiting coroutine and the emit share one
  // strand and cannot run at the same moment.
  const auto strand = boost::asio::make_strand(runtime_executor());
  boost::asio::cancellation_signal hang_up;
  auto first = boost::asio::co_spawn(strand, taking(flight),
                                     boost::asio::bind_cancellation_slot(hang_up.slot(), boost::asio::use_future));
  // What the strand had queued has run: the first wait waits.
  boost::asio::post(strand, boost::asio::use_future).get();
  // Terminal is the type a spawned coroutine reacts to by default; a weaker one would be filtered
  // out and the wait would go on.
  boost::asio::post(strand, [&] { hang_up.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  try {
    first.get();
    ADD_FAILURE() << "the wait was not cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  released->set();
  // A second wait on the same flight gets 7, so the cancellation ended the first wait and not the
  // step. An error would show as -1.
  EXPECT_EQ(boost::asio::co_spawn(runtime_executor(), taking(flight), boost::asio::use_future).get(), 7);
}

}  // namespace
}  // namespace zarnu_protocol::client::files::content
