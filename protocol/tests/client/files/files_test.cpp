// The open files of the files API: writers and readers, their records, and
// the sealed content they produce and read.
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/src/client/files/paths.h"
#include "protocol/src/client/files/sealing.h"
#include "protocol/tests/client/files/files_fixture.h"

namespace zarnu_protocol::client::files {
namespace {

using sealing::kChunkSize;
using testing::FilesFixture;

class OpenFiles : public FilesFixture {
 protected:
  OpenFlags writing() const {
    OpenFlags flags;
    flags.write = true;
    return flags;
  }
  OpenFlags reading() const {
    OpenFlags flags;
    flags.read = true;
    return flags;
  }
  // Writes `content` as the whole new content of `path` through a handle.
  void put(const std::string& path, const std::string& content) {
    auto opened = run(files_.open_handle(path, writing()));
    ASSERT_TRUE(opened) << failure(opened);
    ASSERT_TRUE(run(files_.write(opened->handle, 0, content)));
    auto flushed = run(files_.flush(opened->handle));
    ASSERT_TRUE(flushed) << failure(flushed);
  }
  std::string take(const std::string& path) {
    auto opened = run(files_.open_handle(path, reading()));
    if (!opened) return "error: " + failure(opened);
    auto bytes = run(files_.read(opened->handle, 0, opened->entry.size));
    run(files_.discard(opened->handle));
    return bytes ? *bytes : "error: " + failure(bytes);
  }
};

TEST_F(OpenFiles, PiecesOfAnySizeMakeTheSameSealedContent) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(2 * kChunkSize + 402848, "pieces");
  // One byte, then a piece that crosses a chunk boundary, then the rest in one.
  auto opened = run(files_.open_handle("/pieces", writing()));
  ASSERT_TRUE(opened) << failure(opened);
  const std::size_t cuts[] = {0, 1, kChunkSize + 5, content.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    auto written = run(files_.write(opened->handle, cuts[i], content.substr(cuts[i], cuts[i + 1] - cuts[i])));
    ASSERT_TRUE(written) << failure(written);
  }
  ASSERT_TRUE(run(files_.flush(opened->handle)));
  EXPECT_EQ(take("/pieces"), content);
  EXPECT_EQ(entry_at("/pieces")->size, content.size());
  EXPECT_EQ(run(files_.open_count()), 0u);
}

TEST_F(OpenFiles, AWriteMustContinueWhereTheContentEnds) {
  auto opened = run(files_.open_handle("/f", writing()));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(run(files_.write(opened->handle, 0, "abc")));
  EXPECT_EQ(failure(run(files_.write(opened->handle, 10, "x"))),
            "[E30216] write does not continue at the end of the file `/f`");
  EXPECT_EQ(failure(run(files_.write(opened->handle, 0, "x"))),
            "[E30216] write does not continue at the end of the file `/f`");
  ASSERT_TRUE(run(files_.write(opened->handle, 3, "def")));
  ASSERT_TRUE(run(files_.flush(opened->handle)));
  EXPECT_EQ(take("/f"), "abcdef");
}

TEST_F(OpenFiles, AnEntryHasOneWriterWhateverThePathText) {
  auto first = run(files_.open_handle("/a", writing()));
  ASSERT_TRUE(first);
  for (const char* other : {"/a", "//a", "/a/", "a"}) {
    EXPECT_EQ(failure(run(files_.open_handle(other, writing()))),
              "[E30215] file is already open for writing `" + normalise(other) + "`")
        << other;
  }
  EXPECT_EQ(failure(run(files_.open("//a", writing()))), "[E30215] file is already open for writing `//a`");
  ASSERT_TRUE(run(files_.write(first->handle, 0, "one")));
  ASSERT_TRUE(run(files_.flush(first->handle)));
  // Once the first writer ended, the next one may open.
  put("//a", "two");
  EXPECT_EQ(take("/a"), "two");
}

TEST_F(OpenFiles, AReaderMeanwhileReadsTheLastFlushedContent) {
  put("/doc", "flushed content");
  auto entry = *entry_at("/doc");
  for (const bool pushed : {false, true}) {
    if (pushed) {
      ASSERT_TRUE(data::execute("UPDATE client_entry SET status = 0 WHERE id = ?", {entry.id}));
    }
    auto writer = run(files_.open_handle("/doc", writing()));
    ASSERT_TRUE(writer) << failure(writer);
    ASSERT_TRUE(run(files_.write(writer->handle, 0, zarnu_kubo::testing::chacha_bytes(kChunkSize + 1, "new"))));
    EXPECT_EQ(take("/doc"), "flushed content") << pushed;
    auto reader = run(files_.open_handle("/doc", reading()));
    ASSERT_TRUE(reader);
    run(files_.discard(writer->handle));
    EXPECT_EQ(run(files_.read(reader->handle, 0, 100)).value(), "flushed content");
    run(files_.discard(reader->handle));
    // The discarded writer left no version behind, not even for the pushed file.
    EXPECT_EQ(versions_of(entry.id).size(), 1u);
    EXPECT_EQ(take("/doc"), "flushed content");
  }
  // A file that its writer made reads empty until the first flush.
  auto fresh = run(files_.open_handle("/fresh", writing()));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(run(files_.write(fresh->handle, 0, "not yet")));
  EXPECT_EQ(take("/fresh"), "");
  ASSERT_TRUE(run(files_.flush(fresh->handle)));
  EXPECT_EQ(take("/fresh"), "not yet");
}

// A discarded writer takes back the file its own open made, never one that
// was there before it or one that holds flushed content.
TEST_F(OpenFiles, ADiscardedWriterTakesBackTheFileItMade) {
  auto made = run(files_.open_handle("/made", writing()));
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->created);
  ASSERT_TRUE(run(files_.write(made->handle, 0, zarnu_kubo::testing::chacha_bytes(kChunkSize + 3, "made"))));
  run(files_.discard(made->handle));
  EXPECT_FALSE(entry_at("/made"));

  put("/kept", "content");
  const auto kept = *entry_at("/kept");
  auto again = run(files_.open_handle("/kept", writing()));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  run(files_.discard(again->handle));
  EXPECT_EQ(entry_at("/kept")->id, kept.id);
  EXPECT_EQ(take("/kept"), "content");

  // An empty file made by a reader's open stays: it was asked for.
  OpenFlags create;
  create.create = true;
  auto reader = run(files_.open_handle("/asked", create));
  ASSERT_TRUE(reader);
  run(files_.discard(reader->handle));
  EXPECT_TRUE(entry_at("/asked"));
}

TEST_F(OpenFiles, AFlushThatCannotRecordTakesBackTheFileItsOpenMade) {
  put("/kept", "content");
  const auto kept = *entry_at("/kept");
  auto made = run(files_.open_handle("/made", writing()));
  ASSERT_TRUE(made);
  auto again = run(files_.open_handle("/kept", writing()));
  ASSERT_TRUE(again);
  ASSERT_TRUE(run(files_.write(made->handle, 0, "new")));
  ASSERT_TRUE(run(files_.write(again->handle, 0, "changed")));
  ASSERT_TRUE(data::execute(
      "CREATE TRIGGER no_record BEFORE UPDATE ON client_version BEGIN SELECT RAISE(ABORT, 'disk says no'); END", {}));
  EXPECT_FALSE(run(files_.flush(made->handle)));
  EXPECT_FALSE(run(files_.flush(again->handle)));
  ASSERT_TRUE(data::execute("DROP TRIGGER no_record", {}));
  // The writers are gone: an empty file left behind would pass for one
  // that was written empty.
  EXPECT_FALSE(entry_at("/made"));
  EXPECT_EQ(run(files_.open_count()), 0u);
  EXPECT_EQ(entry_at("/kept")->id, kept.id);
  EXPECT_EQ(take("/kept"), "content");
}

TEST_F(OpenFiles, AFileRemovedWhileOpenStaysRemovedAfterItsFlush) {
  put("/gone", "first");
  const auto entry = *entry_at("/gone");
  auto writer = run(files_.open_handle("/gone", writing()));
  ASSERT_TRUE(writer) << failure(writer);
  ASSERT_TRUE(entries::remove(entry));
  ASSERT_TRUE(run(files_.write(writer->handle, 0, "second")));
  ASSERT_TRUE(run(files_.flush(writer->handle)));
  EXPECT_FALSE(entry_at("/gone"));
  auto row = data::entry::select_stored(entry.id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, data::EntryStatus::Del);
  EXPECT_NE((*row)->rtime, 0u);
}

TEST_F(OpenFiles, ReadsPastTheEndReturnWhatExists) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(kChunkSize + 10, "end");
  put("/e", content);
  auto reader = run(files_.open_handle("/e", reading()));
  ASSERT_TRUE(reader);
  EXPECT_EQ(run(files_.read(reader->handle, kChunkSize, 1000)).value(), content.substr(kChunkSize));
  EXPECT_EQ(run(files_.read(reader->handle, content.size(), 5)).value(), "");
  EXPECT_EQ(run(files_.read(reader->handle, content.size() + 7 * kChunkSize, kChunkSize)).value(), "");
  EXPECT_EQ(run(files_.read(reader->handle, 5, ~std::uint64_t{0} - 2)).value(), content.substr(5));
  run(files_.discard(reader->handle));
}

TEST_F(OpenFiles, AReaderReadsItsVersionsOwnSizeNotAStaleEntrySize) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(3 * kChunkSize + 5, "pulled");
  put("/p", content);
  const auto entry = *entry_at("/p");
  // A version that arrived later leaves the entry's size as it was.
  for (const std::uint64_t stale : {std::uint64_t{7}, std::uint64_t{10} * kChunkSize}) {
    ASSERT_TRUE(data::execute("UPDATE client_entry SET size = ? WHERE id = ?", {stale, entry.id}));
    auto reader = run(files_.open("/p", reading()));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->size, content.size());
    std::string back;
    for (std::uint64_t at = 0; at < content.size(); at += kChunkSize) {
      back += run(files_.read("/p", at, std::min<std::uint64_t>(kChunkSize, content.size() - at))).value();
    }
    EXPECT_EQ(back, content);
    // The read that reached the end ended the path's reader.
    EXPECT_EQ(failure(run(files_.read("/p", 0, 1))), "[E30211] buffer error");
  }
}

TEST_F(OpenFiles, OpeningToReadCreatesNothing) {
  EXPECT_EQ(failure(run(files_.open("/missing", reading()))), "[E30203] entry not found `/missing`");
  EXPECT_EQ(failure(run(files_.open_handle("/no/dir/x", writing()))), "[E30203] entry not found `/no/dir/x`");
  EXPECT_FALSE(entry_at("/missing"));
  OpenFlags create = reading();
  create.create = true;
  auto made = run(files_.open("/made", create));
  ASSERT_TRUE(made) << failure(made);
  EXPECT_EQ(made->size, 0u);
  EXPECT_TRUE(entry_at("/made"));
  EXPECT_EQ(run(files_.read("/made", 0, 0)).value(), "");
  EXPECT_EQ(run(files_.open_count()), 0u);
}

TEST_F(OpenFiles, DirectoriesAreNoFiles) {
  auto root = *entry_at("/");
  auto dir = data::Entry::make(root.id, "d", data::EntryKind::Dir);
  ASSERT_TRUE(data::entry::insert(dir));
  EXPECT_EQ(failure(run(files_.open_handle("/d", writing()))), "[E30205] not a file `/d`");
  EXPECT_EQ(failure(run(files_.open_handle("/", writing()))), "[E30205] not a file `/`");
  EXPECT_EQ(failure(run(files_.open_handle("/d", reading()))), "[E30201] data inconsistency error");
}

TEST_F(OpenFiles, PathRecordsFollowTheirCalls) {
  auto opened = run(files_.open("/x/", writing()));
  ASSERT_TRUE(opened) << failure(opened);
  ASSERT_TRUE(run(files_.write("/x", 0, "hello")));
  EXPECT_EQ(failure(run(files_.read("/x", 0, 5))), "[E30211] buffer error");
  ASSERT_TRUE(run(files_.flush("/x/")));
  EXPECT_EQ(failure(run(files_.write("/x", 5, "more"))), "[E30211] buffer error");
  EXPECT_EQ(failure(run(files_.flush("/x"))), "[E30211] buffer error");
  // Readers of one path text share a record until one of them reaches the end.
  ASSERT_TRUE(run(files_.open("/x", reading())));
  ASSERT_TRUE(run(files_.open("/x", reading())));
  EXPECT_EQ(run(files_.read("/x", 0, 2)).value(), "he");
  EXPECT_EQ(run(files_.read("/x", 2, 3)).value(), "llo");
  EXPECT_EQ(failure(run(files_.read("/x", 0, 1))), "[E30211] buffer error");
  // discard ends both roles of a path and drops the writer's MFS file.
  ASSERT_TRUE(run(files_.open("/x", reading())));
  ASSERT_TRUE(run(files_.open("/x", writing())));
  ASSERT_TRUE(run(files_.write("/x", 0, zarnu_kubo::testing::chacha_bytes(kChunkSize, "x"))));
  const auto mfs = "files/stat?arg=%2F" + std::to_string(entry_at("/x")->id);
  EXPECT_EQ(node().post(mfs).status, 200);
  run(files_.discard("/x"));
  EXPECT_NE(node().post(mfs).status, 200);
  EXPECT_EQ(run(files_.open_count()), 0u);
  EXPECT_EQ(take("/x"), "hello");
}

TEST_F(OpenFiles, RewritingAVersionSealsItUnderAFreshKey) {
  put("/k", "first content");
  const auto eid = entry_at("/k")->id;
  const auto first = current_version(eid);
  put("/k", "second content");
  const auto second = current_version(eid);
  // Status Add: the same version rewritten in place, under a new key.
  EXPECT_EQ(second.vid, first.vid);
  EXPECT_NE(second.key, first.key);
  EXPECT_NE(second.cid, first.cid);
  EXPECT_EQ(run(files_.read_chunk(second, 0)).value(), "second content");
  EXPECT_EQ(run(files_.read_chunk(first, 0)).value(), "first content");
  // A synchronised file gets a new version, under a key of its own too.
  ASSERT_TRUE(data::execute("UPDATE client_entry SET status = 0 WHERE id = ?", {eid}));
  put("/k", "third content");
  const auto versions = versions_of(eid);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_NE(versions[0].vid, versions[1].vid);
  EXPECT_NE(versions[0].key, versions[1].key);
  EXPECT_EQ(entry_at("/k")->status, data::EntryStatus::Mod);
}

TEST_F(OpenFiles, AWriteOverAPulledVersionMakesAVersionOfItsOwn) {
  put("/notes", "mine, not pushed yet");
  const auto eid = entry_at("/notes")->id;
  // Another member's version arrives by a pull: an author row, an older
  // timestamp of its maker's, and the entry left in status Add.
  const auto local = current_version(eid);
  ASSERT_TRUE(
      data::execute("UPDATE client_version SET aid = 1, timestamp = timestamp - 10 WHERE vid = ?", {local.vid}));
  const auto pulled = current_version(eid);
  put("/notes", "mine again");
  const auto versions = versions_of(eid);
  ASSERT_EQ(versions.size(), 2u);
  // The pulled version stays as it came, the write is a version of our own.
  const auto kept = std::find_if(versions.begin(), versions.end(), [&](const data::Version& v) {
    return v.vid == pulled.vid && v.cid == pulled.cid && v.key == pulled.key && v.aid == 1;
  });
  EXPECT_NE(kept, versions.end());
  EXPECT_EQ(current_version(eid).aid, 0u);
  EXPECT_EQ(take("/notes"), "mine again");
}

// Versions of one file in one second: the one written last is the current
// one, never an earlier one that wins the tie by its smaller vid (which
// the next write would then rewrite in place, although a push may have
// sent it). Here the earlier version is a few seconds ahead, as a pulled
// one from a member whose clock runs ahead would be.
TEST_F(OpenFiles, AWriteIsCurrentEvenBesideAVersionOfTheSameOrALaterSecond) {
  put("/same", "first");
  const auto eid = entry_at("/same")->id;
  const auto first = current_version(eid);
  ASSERT_TRUE(data::execute("UPDATE client_version SET timestamp = timestamp + 5 WHERE vid = ?", {first.vid}));
  ASSERT_TRUE(data::execute("UPDATE client_entry SET status = ? WHERE id = ?",
                            {data::entry::number(data::EntryStatus::Sync), eid}));
  put("/same", "second");
  const auto current = current_version(eid);
  EXPECT_NE(current.vid, first.vid);
  EXPECT_GT(current.timestamp, first.timestamp + 5 - 1);
  EXPECT_EQ(take("/same"), "second");
  // The earlier version is left as it was.
  const auto versions = versions_of(eid);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_TRUE(std::any_of(versions.begin(), versions.end(),
                          [&](const data::Version& v) { return v.vid == first.vid && v.cid == first.cid; }));
}

TEST_F(OpenFiles, DamagedOrForeignContentDoesNotRead) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(2 * kChunkSize + 10, "damage");
  put("/z", content);
  const auto version = current_version(entry_at("/z")->id);
  const std::string sealed = node().cat(version.cid);
  ASSERT_EQ(sealed.size(), sealing::sealed_size(content.size()));
  const std::string c0 = sealed.substr(0, sealing::kSealedChunkSize);
  const std::string c1 = sealed.substr(sealing::kSealedChunkSize, sealing::kSealedChunkSize);
  const std::string c2 = sealed.substr(2 * sealing::kSealedChunkSize);
  auto with_cid = [&](const std::string& stream) {
    auto other = version;
    other.cid = node().add(stream);
    return other;
  };
  const std::string decryption = "[E30210] file decryption error";
  auto wrong_key = version;
  wrong_key.key[0] ^= 1;
  EXPECT_EQ(failure(run(files_.read_chunk(wrong_key, 0))), decryption);
  EXPECT_EQ(failure(run(files_.read_chunk(with_cid(c1 + c0 + c2), 0))), decryption);
  EXPECT_EQ(failure(run(files_.read_chunk(with_cid(c0 + c1), 2))), decryption);
  EXPECT_EQ(failure(run(files_.read_chunk(with_cid(c0 + c1 + c2.substr(0, 20)), 2))), decryption);
  EXPECT_EQ(run(files_.read_chunk(with_cid(c0 + c1 + c2), 2)).value(), content.substr(2 * kChunkSize));

  // An export fails at the first chunk that does not open, fetched ahead or
  // not, and leaves no local file of what came before it.
  const auto replayed = with_cid(c0 + c0 + c2);
  ASSERT_TRUE(data::execute("UPDATE client_version SET cid = ? WHERE vid = ?", {replayed.cid, version.vid}));
  const auto out = local("replayed");
  EXPECT_EQ(failure(run(files_.get("/z", out.string()))), decryption);
  EXPECT_FALSE(std::filesystem::exists(out));
  for (const auto& e : std::filesystem::directory_iterator(local("."))) EXPECT_NE(e.path().extension(), ".part");
  EXPECT_EQ(run(files_.open_count()), 0u);
}

TEST_F(OpenFiles, AWholeNumberOfChunksMustEndWithItsEmptyChunk) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(kChunkSize, "whole");
  put("/w", content);
  auto version = current_version(entry_at("/w")->id);
  version.cid = node().add(node().cat(version.cid).substr(0, sealing::kSealedChunkSize));
  ASSERT_TRUE(data::execute("UPDATE client_version SET cid = ? WHERE vid = ?", {version.cid, version.vid}));
  auto reader = run(files_.open_handle("/w", reading()));
  ASSERT_TRUE(reader);
  EXPECT_EQ(failure(run(files_.read(reader->handle, 0, kChunkSize))), "[E30210] file decryption error");
  // The chunk itself still reads where the end is not reached.
  EXPECT_EQ(run(files_.read(reader->handle, 0, 10)).value(), content.substr(0, 10));
  run(files_.discard(reader->handle));
}

// A write_ahead returns with chunks still on their way; one that fails
// there fails a later call, and the writer for good: its MFS file lacks a
// chunk that its record counts, so a flush must never record it, even once
// the node takes writes again.
TEST_F(OpenFiles, AChunkThatFailsOnItsWayFailsTheWriterForGood) {
  const std::string content = zarnu_kubo::testing::chacha_bytes(8 * kChunkSize + 5, "ahead");
  auto opened = run(files_.open_handle("/ahead", writing()));
  ASSERT_TRUE(opened) << failure(opened);
  // Chunk 0 lands before its call returns.
  ASSERT_TRUE(run(files_.write_ahead(opened->handle, 0, content.substr(0, kChunkSize))));
  // The MFS file becomes a directory: every chunk written to it now fails.
  const std::string mfs = "%2F" + std::to_string(entry_at("/ahead")->id);
  ASSERT_EQ(node().post("files/rm?arg=" + mfs + "&force=true").status, 200);
  ASSERT_EQ(node().post("files/write?arg=" + mfs + "%2Fx&create=true&parents=true", {{"x", "x", "x"}}).status, 200);
  std::string first;
  std::uint64_t at = kChunkSize;
  for (; at < content.size() && first.empty(); at += kChunkSize) {
    auto written = run(files_.write_ahead(opened->handle, at, content.substr(at, kChunkSize)));
    if (!written) first = failure(written);
  }
  // The failure shows before the chunks in flight could fill a block.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.rfind("[E20004] ", 0), 0u) << first;
  // The node takes writes again; the writer does not.
  ASSERT_EQ(node().post("files/rm?arg=" + mfs + "&recursive=true&force=true").status, 200);
  EXPECT_EQ(failure(run(files_.write(opened->handle, at - kChunkSize, content.substr(at - kChunkSize)))), first);
  EXPECT_EQ(failure(run(files_.flush(opened->handle))), first);
  EXPECT_EQ(failure(run(files_.flush(opened->handle))), first);
  EXPECT_EQ(current_version(entry_at("/ahead")->id).cid, "");
  // The discarded writer takes its file back.
  run(files_.discard(opened->handle));
  EXPECT_FALSE(entry_at("/ahead"));

  // Without a failure, the same calls make the same content as write.
  auto writer = run(files_.open_handle("/ahead", writing()));
  ASSERT_TRUE(writer);
  for (at = 0; at < content.size(); at += kChunkSize) {
    ASSERT_TRUE(run(files_.write_ahead(writer->handle, at, content.substr(at, kChunkSize))));
  }
  ASSERT_TRUE(run(files_.flush(writer->handle)));
  EXPECT_EQ(take("/ahead"), content);
}

TEST_F(OpenFiles, WithoutANodeOpenFilesFailWithTheIpfsErrorAndLeaveTheirRecord) {
  Files detached(detached_ipfs());
  auto opened = run(detached.open_handle("/n", writing()));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(run(detached.write(opened->handle, 0, "small")));
  EXPECT_EQ(failure(run(detached.flush(opened->handle))), "[E20003] start ipfs daemon process first");
  // Sealing the last chunk failed: the record is still there to retry or discard.
  EXPECT_EQ(run(detached.open_count()), 1u);
  EXPECT_EQ(failure(run(detached.write(opened->handle, 5, std::string(kChunkSize, 'x')))),
            "[E20003] start ipfs daemon process first");
  EXPECT_EQ(failure(run(detached.write(opened->handle, 0, "y"))),
            "[E30216] write does not continue at the end of the file `/n`");
  run(detached.discard(opened->handle));
  EXPECT_EQ(run(detached.open_count()), 0u);
}

}  // namespace
}  // namespace zarnu_protocol::client::files
