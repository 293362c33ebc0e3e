// Files: the client's handle for file content. It opens files of the entry
// tree, takes written bytes in any pieces and seals each full 1 MiB chunk
// at once into the entry's MFS file in the IPFS node; flush seals the rest,
// records the content's CID, key and plaintext size in the version and the
// entry, and drops the MFS file. Reading fetches and opens one sealed chunk
// at a time from the version's CID. add and get move whole local files in
// and out, one chunk at a time, so memory stays bounded at any file size.
//
// Open files. Every open makes a record of its own: a writer (the version
// that receives content, a fresh key, the next chunk index and the pending
// plaintext) or a reader (the version chosen at open, whose own size bounds
// every read, and the last opened chunk). An entry has at most one writer:
// a second open for writing is refused with E30215 until the first one
// flushes or is discarded. A reader opened meanwhile reads the content that
// was last flushed, never the one being written. Writes must continue at
// the end of what the writer has taken (E30216 otherwise): the content of
// a version is always written whole, from its first byte. A synchronised
// file gets its new version at flush, so a writer that never flushes
// leaves the tree as it was. A write call that completes several chunks
// has a few of them on their way to the node at once (chunk 0, which
// empties the MFS file, alone and first), and returns once all have
// landed. A reader that ends a chunk has the next eight fetched and opened
// in the background, as far as the process's bound on chunks held ahead
// for all readers allows.
//
// Two ways to name an open file:
// - a Handle, returned by open_handle: the caller owns the record and ends
//   it with flush (a writer) or discard (either); add, get and the WebDAV
//   file system use these, so concurrent transfers never share state;
// - the tree path, for the path operations open / write / flush / read:
//   open files one record per path text and role, and later calls find it
//   there. A path reader ends with the read that reaches the end of its
//   content, a path writer with its flush; discard(path) ends both.
// Every failure of add and get discards what they opened, and discard
// removes a writer's MFS file, so a failed or abandoned transfer never
// leaks into the next one. A writer whose open made the file takes that
// file back when it is discarded: an empty file left in the tree would
// pass for content that was written (and be pushed as such).
//
// Clones share one table behind one asynchronous mutex. Every operation
// that touches the table holds it for its whole run, store and IPFS calls
// included, so such calls run one at a time across all clones; the
// transfers of different callers interleave between calls. So that one
// download whose content does not come holds up the others for no longer
// than it must, each request to the node is given up after the node bound
// (a minute), and every wait of such a call ends as soon as its caller is
// cancelled (hangs up), which releases the mutex at once: what the call
// had on its way to the node ends unseen (chunks fetched ahead), or is
// landed by the discard that ends its writer (chunk writes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/src/async_lock.h"
#include "common/src/result.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/data/version.h"
#include "protocol/src/client/files/content.h"
#include "protocol/src/client/files/error.h"
#include "protocol/src/client/files/fs_entry.h"

namespace zarnu_protocol::client::files {

template <typename T>
using Reply = boost::asio::awaitable<Result<T>>;
using Done = zarnu_common::Unit;

// How a caller opens a path. write (or append) opens a writer; anything
// else a reader. A missing file is created only with write, append, create
// or create_new; other opens of a missing path fail with E30203.
struct OpenFlags {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;

  bool writes() const { return write || append; }
  bool creates() const { return writes() || create || create_new; }
};

// An open file named by the number that open_handle gave it.
struct Handle {
  std::uint64_t id = 0;
  bool operator==(const Handle&) const = default;
};

struct Opened {
  Handle handle;
  // The entry; for a reader its size is the size of the version it reads.
  FsEntry entry;
  // Whether this open made the file.
  bool created = false;
  // For a reader: the CID of the version it reads ("" before the file's
  // first flush), which may be newer than a stat taken before the open.
  std::string cid;
};

namespace state {

struct Writer {
  data::Entry entry;
  // The version that receives the content, carrying the fresh key that the
  // content is sealed under. For a synchronised entry it is made only at
  // flush (make_version), so a writer that never flushes leaves no empty
  // version behind to hide the content before it.
  data::Version version;
  bool make_version = false;
  // What a reader opened meanwhile reads: the version as it was before
  // this writer (for a file that this writer made: its empty version).
  data::Version flushed;
  std::uint64_t chunk_index = 0;
  std::string pending;  // shorter than one chunk between calls
  // This writer's open made the file: discarding the writer takes the file
  // back, as long as nothing has been flushed into it.
  bool made = false;
  // Chunk writes that a write_ahead left on their way to the node; the
  // next call on the writer lands them first.
  std::deque<std::shared_ptr<content::InFlight<zarnu_common::Unit>>> flying;
  // One of them failed: the MFS file lacks a chunk that chunk_index counts,
  // so the writer can only be discarded.
  std::optional<Error> failed;

  std::uint64_t taken() const;
};

struct Reader {
  data::Entry entry;
  data::Version version;
  std::uint64_t chunk_index = 0;
  std::optional<std::string> chunk;  // the plaintext of chunk_index, once fetched
  bool end_checked = false;          // the final empty chunk of a whole-chunk content was seen
  // The chunks after the one a read ended with, fetched meanwhile.
  std::vector<std::shared_ptr<content::ReadAhead>> ahead;
};

struct OpenFile {
  std::string path;  // the normalised path it was opened by
  bool by_path = false;
  std::variant<Writer, Reader> role;
};

struct PathSlots {
  std::optional<std::uint64_t> writer;
  std::optional<std::uint64_t> reader;
};

struct State {
  zarnu_common::AsyncMutex mutex;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, OpenFile> files;
  std::unordered_map<std::uint64_t, std::uint64_t> writers;  // entry id -> open file
  std::unordered_map<std::string, PathSlots> paths;
};

}  // namespace state

class Files {
 public:
  // `node_bound`: how long a chunk fetch or chunk write, and each step of
  // recording or dropping a writer's MFS file, waits for the node before
  // it fails (content::kNodeBound; tests make it short).
  explicit Files(zarnu_ipfs::Ipfs ipfs, content::Bound node_bound = content::kNodeBound)
      : ipfs_(std::move(ipfs)), node_bound_(node_bound), state_(std::make_shared<state::State>()) {}

  // --- By handle ---
  Reply<Opened> open_handle(std::string path, OpenFlags flags) const;
  // Appends `data` at `position`, which must be where the writer's content
  // ends. On failure the record stays as it was before the call.
  Reply<Done> write(Handle handle, std::uint64_t position, std::string data) const;
  // As write, but the call may return while its last chunk writes are
  // still on their way, so that the caller's next block is read and sealed
  // while they travel. The next write, flush or discard of the handle
  // lands them first; a failure among them fails that call and every later
  // write and flush of the writer. For a caller that gives up at the first
  // failure.
  Reply<Done> write_ahead(Handle handle, std::uint64_t position, std::string data) const;
  // Seals the rest, records the content and ends the writer.
  Reply<Done> flush(Handle handle) const;
  // Up to `count` bytes from `position`; fewer (none) at or past the end
  // of the version's content.
  Reply<std::string> read(Handle handle, std::uint64_t position, std::uint64_t count) const;
  // Ends the record; a writer's MFS file is removed (a failure to remove
  // it is not reported: the next write of chunk 0 empties it anyway), and
  // a file that the writer made is taken back while it is still as the
  // open made it (never flushed).
  boost::asio::awaitable<void> discard(Handle handle) const;

  // --- By path ---
  Reply<FsEntry> open(std::string path, OpenFlags flags) const;
  // `position` must continue the content. There is nothing to truncate: a
  // writer always writes its version's content whole, from the first byte.
  Reply<Done> write(std::string path, std::uint64_t position, std::string data) const;
  Reply<Done> flush(std::string path) const;
  Reply<std::string> read(std::string path, std::uint64_t position, std::uint64_t count) const;
  boost::asio::awaitable<void> discard(std::string path) const;

  // --- Single chunks, no lock of their own ---
  Reply<std::string> read_chunk(const data::Version& version, std::uint64_t index) const;
  Reply<Done> write_chunk(const data::Version& version, std::uint64_t index, std::string_view chunk) const;

  // --- Whole local files ---
  // Copies the local file `source` into the tree at `dest` (or under it,
  // keeping the local name, when dest has no last name).
  Reply<Done> add(std::string source, std::string dest) const;
  // Copies the current content of the tree file `source` into the local
  // file `dest`.
  Reply<Done> get(std::string source, std::string dest) const;

  const zarnu_ipfs::Ipfs& ipfs() const { return ipfs_; }
  // Open records now (for tests and diagnostics).
  boost::asio::awaitable<std::size_t> open_count() const;

 private:
  zarnu_ipfs::Ipfs ipfs_;
  content::Bound node_bound_;
  std::shared_ptr<state::State> state_;
};

}  // namespace zarnu_protocol::client::files
