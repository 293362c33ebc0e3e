// Transfers over a node that takes some requests and never answers them,
// as a node does while it asks its network for content that no peer
// serves: such a request fails after the node bound, and a caller that
// hangs up first holds up no other transfer. The bound is on silence: a
// node that answers slowly is waited for, and one that stops part way is
// given up a bound after its last byte.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "protocol/src/client/files/sealing.h"
#include "protocol/tests/client/files/files_fixture.h"
#include "protocol/tests/client/files/holding_node.h"
#include "tests/support/file_content.h"

namespace zarnu_protocol::client::files {
namespace {

using namespace std::chrono_literals;
using sealing::kChunkSize;
using sealing::kSealedChunkSize;
using testing::FilesFixture;
using testing::HoldingNode;
using zarnu::testing::read_file;
using zarnu::testing::write_file;

// A bound no test here reaches unless it means to.
constexpr content::Bound kNever = std::chrono::minutes(10);
// How long a test waits for what must come at once before it fails.
constexpr auto kFailsafe = std::chrono::seconds(60);

class SilentNode : public FilesFixture {
 protected:
  // Adds `content` as the tree file `path` through the suite's own node.
  void added(const std::string& path, const std::string& content) {
    const auto source = local("source");
    write_file(source, content);
    auto done = run(files_.add(source.string(), path));
    ASSERT_TRUE(done) << failure(done);
  }

  int leftovers() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(local("."))) n += e.path().extension() == ".part";
    return n;
  }

  // "done", or a call's failure text, as a future's value.
  template <typename T>
  static boost::asio::awaitable<std::string> outcome(Reply<T> call) {
    auto result = co_await std::move(call);
    co_return result ? std::string("done") : result.error().text();
  }
  // The call run on `strand`, cancelled when `hang_up` is emitted there, as
  // the daemon cancels the call of a client that hangs up.
  template <typename T>
  static std::future<std::string> run_on(const boost::asio::strand<boost::asio::any_io_executor>& strand,
                                         boost::asio::cancellation_signal& hang_up, Reply<T> call) {
    return boost::asio::co_spawn(strand, outcome(std::move(call)),
                                 boost::asio::bind_cancellation_slot(hang_up.slot(), boost::asio::use_future));
  }
  static void hang_up_on(const boost::asio::strand<boost::asio::any_io_executor>& strand,
                         boost::asio::cancellation_signal& hang_up) {
    boost::asio::post(strand, [&hang_up] { hang_up.emit(boost::asio::cancellation_type::terminal); });
  }
  // Whether the call ended, by its caller's cancellation.
  static bool abandoned(std::future<std::string>& call) {
    if (call.wait_for(kFailsafe) != std::future_status::ready) return false;
    try {
      call.get();
      return false;
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    }
  }
  // The outcome of a call that must end by itself.
  static std::string ended(std::future<std::string>& call) {
    if (call.wait_for(kFailsafe) != std::future_status::ready) return "still running";
    return call.get();
  }
};

TEST_F(SilentNode, ARequestTheNodeDoesNotAnswerFailsAfterTheBound) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(2 * kChunkSize + 5, "unanswered");
  added("/f", content);
  const std::string unanswered = "[E20004] transport error `no answer within 1 s`";

  // A get whose content does not come leaves the file that was there, and
  // nothing beside it.
  {
    HoldingNode holding(node().port(), HoldingNode::cats());
    Files files(holding.ipfs(), 1s);
    const auto keep = local("keep");
    write_file(keep, "before");
    EXPECT_EQ(failure(run(files.get("/f", keep.string()))), unanswered);
    EXPECT_EQ(read_file(keep), "before");
    EXPECT_EQ(leftovers(), 0);
    EXPECT_EQ(run(files.open_count()), 0u);
    // The request was given up, not left open.
    EXPECT_TRUE(holding.wait_until_given_up(1));
  }

  // An add whose chunk writes are not answered takes back the file it made.
  {
    HoldingNode holding(node().port(), HoldingNode::path("/api/v0/files/write"));
    Files files(holding.ipfs(), 1s);
    write_file(local("src"), content);
    EXPECT_EQ(failure(run(files.add(local("src").string(), "/new"))), unanswered);
    EXPECT_TRUE(testing::eventually([&] { return run(files.open_count()) == 0; }));
    EXPECT_FALSE(entry_at("/new"));
  }
}

// A chunk that comes over a link far slower than the bound allows for the
// whole of it (1 MiB over some 3 s, a bound of 1 s) is waited for, and the
// get completes with the right bytes. When the node stops in the middle of
// it, the get fails one bound after the last byte came, and leaves the
// file that was there as it was.
TEST_F(SilentNode, ASlowChunkIsWaitedForAndOneThatStopsFailsABoundAfterItsLastByte) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(kChunkSize + 100, "trickled");
  added("/f", content);
  const auto bound = 1s;
  HoldingNode::Pace slow{HoldingNode::cats(), 36 * 1024, 100ms, std::nullopt};
  {
    HoldingNode trickling(node().port(), HoldingNode::nothing(), slow);
    Files files(trickling.ipfs(), bound);
    const auto started = std::chrono::steady_clock::now();
    auto got = run(files.get("/f", local("slow.back").string()));
    ASSERT_TRUE(got) << failure(got);
    EXPECT_EQ(read_file(local("slow.back")), content);
    // The chunk did take longer than the bound.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * bound);
  }
  {
    auto stopping = slow;
    stopping.silent_after = 600 * 1024;
    HoldingNode trickling(node().port(), HoldingNode::nothing(), stopping);
    Files files(trickling.ipfs(), bound);
    const auto keep = local("keep");
    write_file(keep, "before");
    EXPECT_EQ(failure(run(files.get("/f", keep.string()))), "[E20004] transport error `no answer within 1 s`");
    const auto failed_at = std::chrono::steady_clock::now();
    // The node sent all it meant to before it fell silent: the get waited
    // for it past the bound, and then the bound more.
    const auto silent_since = trickling.silent_since();
    ASSERT_TRUE(silent_since);
    EXPECT_GE(failed_at - *silent_since, bound);
    EXPECT_TRUE(trickling.wait_until_given_up(1));
    EXPECT_EQ(read_file(keep), "before");
    EXPECT_EQ(leftovers(), 0);
    EXPECT_EQ(run(files.open_count()), 0u);
  }
}

// files_get of a file whose content does not come, then files_add of
// another file, which waits for the files lock: once the get's caller
// hangs up, the add goes on, long before the bound.
TEST_F(SilentNode, AGetWaitingForContentHoldsUpNoOtherTransferOnceItsCallerHangsUp) {
  added("/stuck", zarnu_kubo::testing::chacha_bytes(kChunkSize + 1, "stuck"));
  HoldingNode holding(node().port(), HoldingNode::cats());
  Files files(holding.ipfs(), kNever);
  const auto strand = boost::asio::make_strand(runtime_executor());
  boost::asio::cancellation_signal hang_up;
  auto getting = run_on(strand, hang_up, files.get("/stuck", local("out").string()));
  ASSERT_TRUE(holding.wait_until_holding(1));
  write_file(local("other"), "another file");
  auto adding = boost::asio::co_spawn(runtime_executor(), outcome(files.add(local("other").string(), "/other")),
                                      boost::asio::use_future);
  hang_up_on(strand, hang_up);
  ASSERT_TRUE(abandoned(getting));
  EXPECT_EQ(ended(adding), "done");
  EXPECT_TRUE(holding.wait_until_given_up(1));
  EXPECT_FALSE(std::filesystem::exists(local("out")));
  EXPECT_EQ(leftovers(), 0);
  ASSERT_TRUE(run(files_.get("/other", local("other.back").string())));
  EXPECT_EQ(read_file(local("other.back")), "another file");
}

// A read that waits for a chunk fetched ahead, which the node does not
// answer: its caller hangs up, and the next get answers at once.
TEST_F(SilentNode, AReadWaitingForAChunkFetchedAheadEndsWithItsCaller) {
  added("/big", zarnu_kubo::testing::chacha_bytes(3 * kChunkSize, "ahead"));
  added("/small", "a small file");
  // The first chunk of each file comes; the chunks after it do not.
  auto holding = std::make_unique<HoldingNode>(node().port(), HoldingNode::cats_from(kSealedChunkSize));
  Files files(holding->ipfs(), kNever);
  OpenFlags reading;
  reading.read = true;
  auto opened = run(files.open_handle("/big", reading));
  ASSERT_TRUE(opened) << failure(opened);
  ASSERT_TRUE(run(files.read(opened->handle, 0, kChunkSize)));
  // Ending the first chunk had the other two fetched ahead.
  ASSERT_TRUE(holding->wait_until_holding(2));

  const auto strand = boost::asio::make_strand(runtime_executor());
  boost::asio::cancellation_signal hang_up;
  auto reading_on = run_on(strand, hang_up, files.read(opened->handle, kChunkSize, kChunkSize));
  // What the strand had queued has run: the read waits for its chunk.
  boost::asio::post(strand, boost::asio::use_future).get();
  hang_up_on(strand, hang_up);
  ASSERT_TRUE(abandoned(reading_on));

  auto getting = boost::asio::co_spawn(runtime_executor(), outcome(files.get("/small", local("small.back").string())),
                                       boost::asio::use_future);
  EXPECT_EQ(ended(getting), "done");
  EXPECT_EQ(read_file(local("small.back")), "a small file");
  // The read asked for nothing itself: it waited for the fetch ahead.
  EXPECT_EQ(holding->held(), 2u);
  run(files.discard(opened->handle));
  // The fetches ahead end with the node's connections.
  holding.reset();
}

}  // namespace
}  // namespace zarnu_protocol::client::files
