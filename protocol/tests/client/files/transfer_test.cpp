// add and get: local files in and out of the tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "protocol/src/client/files/sealing.h"
#include "protocol/tests/client/files/files_fixture.h"
#include "tests/support/file_content.h"

namespace zarnu_protocol::client::files {
namespace {

using sealing::kChunkSize;
using testing::FilesFixture;
using zarnu::testing::read_file;
using zarnu::testing::write_file;

class Transfer : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    // A transfer that fails closes its end of a FIFO while the test still
    // writes into it.
    std::signal(SIGPIPE, SIG_IGN);
  }
};

TEST_F(Transfer, ContentRoundTripsByteForByteAtEverySizeThatMatters) {
  const std::uint64_t sizes[] = {0, 1, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize + 5};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = zarnu_kubo::testing::chacha_bytes(size, "size " + std::to_string(size));
    const auto source = local("in-" + std::to_string(size));
    write_file(source, content);
    const std::string tree = "/f" + std::to_string(size);
    ::testing::internal::CaptureStdout();
    auto added = run(files_.add(source.string(), tree));
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(added) << failure(added);

    const auto entry = *entry_at(tree);
    const auto version = current_version(entry.id);
    EXPECT_EQ(entry.size, size);
    EXPECT_EQ(entry.status, data::EntryStatus::Add);
    EXPECT_EQ(version.size, size);
    const std::uint64_t sealed = sealing::sealed_size(size);
    EXPECT_EQ(node().cat(version.cid).size(), sealed);
    EXPECT_NE(
        console.find("Flush - path: " + tree + "   cid: " + version.cid + "   size: " + std::to_string(sealed) + "\n"),
        std::string::npos)
        << console;
    // The MFS file is gone; the content stays under its CID.
    EXPECT_NE(node().post("files/stat?arg=%2F" + std::to_string(entry.id)).status, 200);

    const auto out = local("out-" + std::to_string(size));
    auto got = run(files_.get(tree + "/", out.string() + "/"));
    ASSERT_TRUE(got) << failure(got);
    EXPECT_TRUE(read_file(out) == content);
    EXPECT_EQ(run(files_.open_count()), 0u);
  }
}

TEST_F(Transfer, AddKeepsTheLocalNameUnderADestWithoutOne) {
  write_file(local("a.txt"), "alpha");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(files_.add(local("a.txt").string(), "/")));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Flush - path: //a.txt   cid: "), std::string::npos);
  ASSERT_TRUE(entry_at("/a.txt"));
  // The empty dest names the same file: a second add rewrites it.
  write_file(local("a.txt"), "beta");
  ASSERT_TRUE(run(files_.add(local("a.txt").string(), "")));
  ASSERT_TRUE(run(files_.get("/a.txt", local("back").string())));
  EXPECT_EQ(read_file(local("back")), "beta");
}

TEST_F(Transfer, FailuresBeforeAnyContentChangeNothing) {
  const auto missing_local = local("nothing-here");
  EXPECT_EQ(failure(run(files_.add(missing_local.string(), "/new"))),
            "[E30204] no such file or directory `" + missing_local.string() + "`");
  EXPECT_FALSE(entry_at("/new"));
  EXPECT_EQ(failure(run(files_.add("/", "/"))), "[E30204] no such file or directory `/`");

  write_file(local("src"), "content");
  EXPECT_EQ(failure(run(files_.add(local("src").string(), "/no/such/dir"))), "[E30203] entry not found `/no/such/dir`");

  const auto out = local("out");
  EXPECT_EQ(failure(run(files_.get("/absent/", out.string()))), "[E30203] entry not found `/absent`");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(entry_at("/absent"));

  auto root = *entry_at("/");
  ASSERT_TRUE(data::entry::insert(data::Entry::make(root.id, "dir", data::EntryKind::Dir)));
  EXPECT_EQ(failure(run(files_.get("/dir", out.string()))), "[E30201] data inconsistency error");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(failure(run(files_.add(local("src").string(), "/dir"))), "[E30205] not a file `/dir`");

  ASSERT_TRUE(run(files_.add(local("src").string(), "/file")));
  const auto nowhere = local("missing-dir") / "out";
  EXPECT_EQ(failure(run(files_.get("/file", nowhere.string()))),
            "[E30206] file creation error `" + nowhere.string() + "`");
  EXPECT_EQ(run(files_.open_count()), 0u);

  // A local path with a NUL names no file: the system would take the part
  // before it, another file than the one named.
  const std::string cut_source = local("src").string() + std::string(1, '\0') + "x";
  EXPECT_EQ(failure(run(files_.add(cut_source, "/cut"))), "[E30204] no such file or directory `" + cut_source + "`");
  EXPECT_FALSE(entry_at("/cut"));
  write_file(local("kept"), "kept");
  for (const std::string& dest : {local("kept").string() + std::string(1, '\0') + ".bak", std::string()}) {
    EXPECT_EQ(failure(run(files_.get("/file", dest))), "[E30206] file creation error `" + dest + "`");
  }
  EXPECT_EQ(read_file(local("kept")), "kept");
  EXPECT_EQ(run(files_.open_count()), 0u);
}

TEST_F(Transfer, AFailedTransferLeavesNothingForTheNextOne) {
  // An add through a store without a node fails at its first whole chunk,
  // fed through a FIFO.
  Files detached(detached_ipfs());
  auto failed_add = [&](const std::string& dest) {
    const auto fifo = local("pipe");
    std::filesystem::remove(fifo);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto adding = boost::asio::co_spawn(
        boost::asio::system_executor(),
        [&]() -> boost::asio::awaitable<std::string> { co_return failure(co_await detached.add(fifo.string(), dest)); },
        boost::asio::use_future);
    {
      std::ofstream out(fifo, std::ios::binary);
      out << zarnu_kubo::testing::chacha_bytes(kChunkSize + 10, "lost");
    }
    return adding.get();
  };
  EXPECT_EQ(failed_add("/t"), "[E20003] start ipfs daemon process first");
  EXPECT_EQ(run(detached.open_count()), 0u);
  // The file the failed add made is taken back.
  EXPECT_FALSE(entry_at("/t"));
  // Another store over the same tree, now with a node: a fresh writer, not
  // the failed one's.
  write_file(local("small"), "small");
  ASSERT_TRUE(run(files_.add(local("small").string(), "/t")));
  // A failed add onto a file it did not make leaves that file as it was.
  EXPECT_EQ(failed_add("/t"), "[E20003] start ipfs daemon process first");
  ASSERT_TRUE(run(files_.get("/t", local("t").string())));
  EXPECT_EQ(read_file(local("t")), "small");
}

TEST_F(Transfer, AGetReplacesALocalFileOnlyWhenItIsWhole) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(2 * kChunkSize + 7, "whole");
  write_file(local("src"), content);
  ASSERT_TRUE(run(files_.add(local("src").string(), "/g")));
  const auto keep = local("keep");
  write_file(keep, "precious");
  std::filesystem::permissions(keep, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  std::filesystem::create_symlink(keep, local("link"));
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(local("."))) n += e.path().extension() == ".part";
    return n;
  };

  // A get that cannot read the content (here: no node) leaves the file
  // that was there, through a link too, and nothing beside it.
  Files detached(detached_ipfs());
  for (const auto& dest : {keep, local("link")}) {
    EXPECT_EQ(failure(run(detached.get("/g", dest.string()))), "[E20003] start ipfs daemon process first") << dest;
    EXPECT_EQ(read_file(keep), "precious");
  }
  EXPECT_EQ(leftovers(), 0);

  // A whole one replaces it, keeping its permissions; a link stays a link
  // and its file gets the content.
  ASSERT_TRUE(run(files_.get("/g", local("link").string())));
  EXPECT_TRUE(std::filesystem::is_symlink(local("link")));
  EXPECT_TRUE(read_file(keep) == content);
  EXPECT_EQ(
      std::filesystem::status(keep).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
  write_file(local("src"), "short");
  ASSERT_TRUE(run(files_.add(local("src").string(), "/g")));
  ASSERT_TRUE(run(files_.get("/g", keep.string())));
  EXPECT_EQ(read_file(keep), "short");
  EXPECT_EQ(leftovers(), 0);

  // A file its owner made read-only is not replaced either (unless the
  // test runs as root, which may write anything).
  std::filesystem::permissions(keep, std::filesystem::perms::owner_read);
  if (::geteuid() != 0) {
    EXPECT_EQ(failure(run(files_.get("/g", keep.string()))), "[E30206] file creation error `" + keep.string() + "`");
  }
  EXPECT_EQ(read_file(keep), "short");
  EXPECT_EQ(leftovers(), 0);
}

// A caller that hangs up abandons its call, which ends by an exception at
// its current wait. Its record must not outlive it: an abandoned writer
// would lock the file against every later writer, an abandoned reader keep
// its chunks.
TEST_F(Transfer, AnAbandonedTransferLeavesNoRecordBehind) {
  const auto wait_until_no_record = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run(files_.open_count()) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  const auto ignore_result = [](Reply<Done> call) -> boost::asio::awaitable<void> { (void)co_await std::move(call); };
  const auto abandoned = [](std::future<void>& call) {
    try {
      call.get();
      return false;
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    }
  };
  const std::string content = zarnu_kubo::testing::chacha_bytes(3 * kChunkSize, "abandoned");

  // An add from a FIFO, abandoned once its first chunks are written.
  {
    const auto fifo = local("feed");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    boost::asio::cancellation_signal hang_up;
    // The signal is emitted where the call runs, as the daemon does: on its strand.
    const auto strand = boost::asio::make_strand(runtime_executor());
    auto adding = boost::asio::co_spawn(strand, ignore_result(files_.add(fifo.string(), "/left")),
                                        boost::asio::bind_cancellation_slot(hang_up.slot(), boost::asio::use_future));
    std::ofstream pipe(fifo, std::ios::binary);
    pipe.write(content.data(), 2 * kChunkSize);
    pipe.flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!entry_at("/left") || run(files_.open_count()) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    boost::asio::post(strand, [&] { hang_up.emit(boost::asio::cancellation_type::terminal); });
    pipe.close();
    EXPECT_TRUE(abandoned(adding));
    wait_until_no_record();
    // The file its open made is taken back, and the next add is not
    // refused as a second writer.
    EXPECT_FALSE(entry_at("/left"));
    write_file(local("small"), "small");
    auto again = run(files_.add(local("small").string(), "/left"));
    ASSERT_TRUE(again) << failure(again);
  }

  // A get into a FIFO, abandoned while the reader drains it.
  {
    write_file(local("src"), content);
    ASSERT_TRUE(run(files_.add(local("src").string(), "/big")));
    const auto fifo = local("drain");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    boost::asio::cancellation_signal hang_up;
    // The signal is emitted where the call runs, as the daemon does: on its strand.
    const auto strand = boost::asio::make_strand(runtime_executor());
    auto getting = boost::asio::co_spawn(strand, ignore_result(files_.get("/big", fifo.string())),
                                         boost::asio::bind_cancellation_slot(hang_up.slot(), boost::asio::use_future));
    std::ifstream pipe(fifo, std::ios::binary);
    std::string some(64 * 1024, '\0');
    ASSERT_TRUE(pipe.read(some.data(), static_cast<std::streamsize>(some.size())));
    boost::asio::post(strand, [&] { hang_up.emit(boost::asio::cancellation_type::terminal); });
    // Drained to its end, so that the get's last write returns.
    while (pipe.read(some.data(), static_cast<std::streamsize>(some.size()))) {
    }
    EXPECT_TRUE(abandoned(getting));
    wait_until_no_record();
  }
}

TEST_F(Transfer, ANodeKilledDuringAnAddThenARetryGivesExactlyTheNewContent) {
  // Entry ids start anew with every store: MFS files that other tests left
  // under the ids this one gets must not look like its progress.
  for (int id = 1; id <= 16; ++id) node().post("files/rm?arg=%2F" + std::to_string(id) + "&recursive=true");
  const auto fifo = local("slow");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string old_content = zarnu_kubo::testing::chacha_bytes(3 * kChunkSize, "old");
  auto adding = boost::asio::co_spawn(
      boost::asio::system_executor(),
      [&]() -> boost::asio::awaitable<std::string> { co_return failure(co_await files_.add(fifo.string(), "/big")); },
      boost::asio::use_future);
  std::ofstream pipe(fifo, std::ios::binary);
  pipe.write(old_content.data(), 2 * kChunkSize);
  pipe.flush();
  // Wait until the first chunks are in the node's MFS file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    if (const auto entry = entry_at("/big")) {
      const auto stat = node().post("files/stat?arg=%2F" + std::to_string(entry->id));
      if (stat.status == 200 && stat.json().at("Size").get<std::uint64_t>() > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  node().kill();
  pipe.write(old_content.data() + 2 * kChunkSize, kChunkSize);
  pipe.close();
  const std::string failed = adding.get();
  EXPECT_EQ(failed.rfind("[E20004] ", 0), 0u) << failed;
  EXPECT_EQ(run(files_.open_count()), 0u);

  restart_node();
  const std::string new_content = zarnu_kubo::testing::chacha_bytes(kChunkSize + 3, "new");
  write_file(local("new"), new_content);
  auto retried = run(files_.add(local("new").string(), "/big"));
  ASSERT_TRUE(retried) << failure(retried);
  ASSERT_TRUE(run(files_.get("/big", local("back").string())));
  EXPECT_TRUE(read_file(local("back")) == new_content);
  const auto version = current_version(entry_at("/big")->id);
  EXPECT_EQ(version.size, new_content.size());
  EXPECT_EQ(node().cat(version.cid).size(), sealing::sealed_size(new_content.size()));
}

}  // namespace
}  // namespace zarnu_protocol::client::files
