/*
 * Reads or writes one open file through the files API, which is given the handle and a position on
 * each call. The position and size are counted here: seek only changes the number, and the next
 * read or write passes it on. open_ marks a record that still has to be ended; flush and discard
 * clear it, a move hands it over, and the destructor discards what is left.
 */
#include "webdav/src/fs/peer_fs_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/src/console.h"
#include "protocol/src/client/files/tree.h"

namespace zarnu_webdav::fs {
namespace {

namespace console = zarnu_common::console;
using zarnu_common::Err;

// A read that failed: one the node did not answer in time is told apart.
FsError read_failure(const zarnu_protocol::client::files::Error& e) {
  const auto* ipfs = e.ipfs_error();
  if (ipfs != nullptr && ipfs->kind() == zarnu_ipfs::error::ErrorKind::ApiTimeout) return FsError::Timeout;
  return FsError::GeneralFailure;
}

}  // namespace

PeerFsFile::PeerFsFile(zarnu_protocol::client::files::Files files, std::string path,
                       zarnu_protocol::client::files::Handle handle, PeerFsEntry entry, std::string content_id,
                       bool append, bool truncate, boost::asio::any_io_executor executor)
    : files_(std::move(files)),
      path_(std::move(path)),
      handle_(handle),
      opened_(std::move(entry)),
      content_id_(std::move(content_id)),
      size_(opened_.size),
      append_(append),
      truncate_(truncate),
      executor_(std::move(executor)) {}

PeerFsFile::PeerFsFile(PeerFsFile&& other) noexcept
    : files_(other.files_),
      path_(std::move(other.path_)),
      handle_(other.handle_),
      opened_(std::move(other.opened_)),
      content_id_(std::move(other.content_id_)),
      size_(other.size_),
      pos_(other.pos_),
      append_(other.append_),
      truncate_(other.truncate_),
      executor_(std::move(other.executor_)),
      open_(other.open_) {
  // Left set, the moved-from object's destructor would discard the record that the new object
  // still uses.
  other.open_ = false;
}

PeerFsFile::~PeerFsFile() {
  // A request that ended without flush or discard (its task was cancelled)
  // still must not leave its record behind.
  if (!open_ || !executor_) return;
  // The coroutine keeps its own copy of the handle, not this object's.
  auto discard = [](zarnu_protocol::client::files::Files files,
                    zarnu_protocol::client::files::Handle handle) -> boost::asio::awaitable<void> {
    co_await files.discard(handle);
  };
  // A destructor cannot await, so the discard runs detached. The lambda captures nothing, because
  // it is gone before the coroutine finishes; parameters live in the coroutine's frame.
  boost::asio::co_spawn(executor_, discard(files_, handle_), boost::asio::detached);
}

FsResult<PeerFsEntry> PeerFsFile::metadata() const {
  auto stat = zarnu_protocol::client::files::stat(path_);
  if (!stat) return Err(FsError::NotFound);
  return PeerFsEntry::from(*stat);
}

boost::asio::awaitable<FsResult<Unit>> PeerFsFile::write_bytes(std::string block) {
  console::log(console::Tag::Webdav, "DF: write_bytes (" + std::to_string(block.size()) + " bytes)");
  co_return co_await write_inner(std::move(block));
}

boost::asio::awaitable<FsResult<Unit>> PeerFsFile::write_inner(std::string block) {
  // An appending file writes at its end, whatever seek set before.
  if (append_) pos_ = size_;
  // Counted before the block is moved into the call. Blocks of 4096 and 1000 bytes from position 0
  // give sizes 4096, then 5096.
  size_ = pos_ + block.size();
  auto written = co_await files_.write_ahead(handle_, pos_, std::move(block));
  pos_ = size_;
  truncate_ = false;
  if (!written) co_return Err(FsError::GeneralFailure);
  co_return Unit{};
}

boost::asio::awaitable<FsResult<std::string>> PeerFsFile::read_bytes(std::uint64_t count) {
  console::log(console::Tag::Webdav, "DF: read_bytes (" + std::to_string(count) + " bytes)");
  auto bytes = co_await files_.read(handle_, pos_, count);
  pos_ += count;
  if (!bytes) co_return Err(read_failure(bytes.error()));
  co_return std::move(*bytes);
}

FsResult<std::uint64_t> PeerFsFile::seek(Seek target) {
  console::log(console::Tag::Webdav, "DF: seek");
  if (target.from == Seek::From::Start) {
    pos_ = static_cast<std::uint64_t>(target.offset);
    return pos_;
  }
  const std::uint64_t base = target.from == Seek::From::End ? size_ : pos_;
  // Adding one before negating keeps the lowest int64 value from overflowing. With base 100,
  // offset -30 gives 29 + 1 = 30 and position 70; offset -101 is refused and the position stays.
  if (target.offset < 0 && static_cast<std::uint64_t>(-(target.offset + 1)) + 1 > base) {
    return Err(FsError::GeneralFailure);
  }
  pos_ = target.offset < 0 ? base - (static_cast<std::uint64_t>(-(target.offset + 1)) + 1)
                           : base + static_cast<std::uint64_t>(target.offset);
  return pos_;
}

boost::asio::awaitable<FsResult<Unit>> PeerFsFile::flush() {
  console::log(console::Tag::Webdav, "DF: flush");
  // open_ stays set during this wait, so a flush cancelled midway is still discarded by the
  // destructor.
  auto flushed = co_await files_.flush(handle_);
  if (!flushed) {
    // A flush that fails before its record ends leaves the record to us.
    co_await files_.discard(handle_);
    open_ = false;
    co_return Err(FsError::GeneralFailure);
  }
  open_ = false;
  co_return Unit{};
}

boost::asio::awaitable<void> PeerFsFile::discard() {
  if (!open_) co_return;
  // Cleared before the wait, so neither a second call nor the destructor discards the same handle
  // again.
  open_ = false;
  co_await files_.discard(handle_);
}

}  // namespace zarnu_webdav::fs
