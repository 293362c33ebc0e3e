// PeerFsFile: a file of the client's tree opened for one request, a reader
// for a download or a writer for an upload. It owns its own record in the
// files API (Files::open_handle), never one shared by path, so concurrent
// requests never share a buffer. The request ends it: a writer with
// flush() once the whole body is written, anything else with discard(),
// which also takes back a file that an unfinished upload made. An open
// file that is dropped still open is discarded in the background.
//
// Each operation is one files API call, which holds the files API's lock
// for that call only: nothing waits on a client while holding it. One
// request uses an open file at a time; it has no lock of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "protocol/src/client/files/files.h"
#include "webdav/src/fs/fs_error.h"
#include "webdav/src/fs/peer_fs_entry.h"

namespace zarnu_webdav::fs {

struct Seek {
  enum class From { Start, End, Current };
  From from = From::Start;
  std::int64_t offset = 0;  // from Start: taken as unsigned
};

class PeerFsFile {
 public:
  // `entry` and `content_id` as the open found them (a reader: the version
  // it reads).
  PeerFsFile(zarnu_protocol::client::files::Files files, std::string path, zarnu_protocol::client::files::Handle handle,
             PeerFsEntry entry, std::string content_id, bool append, bool truncate,
             boost::asio::any_io_executor executor);
  PeerFsFile(PeerFsFile&& other) noexcept;
  PeerFsFile& operator=(PeerFsFile&&) = delete;
  PeerFsFile(const PeerFsFile&) = delete;
  ~PeerFsFile();

  // The stored entry, not this open file's count of bytes.
  FsResult<PeerFsEntry> metadata() const;
  // Appends a block at the position; writes continue where the last one
  // ended (the files API refuses anything else). The block's chunks may
  // still be on their way to the node when this returns, so that the next
  // block arrives meanwhile: a failure among them fails a later write or
  // the flush, and after a failure the file can only be discarded.
  boost::asio::awaitable<FsResult<Unit>> write_bytes(std::string block);
  // Up to `count` bytes from the position, which advances by `count`.
  // Timeout when the node did not answer within the files API's bound.
  boost::asio::awaitable<FsResult<std::string>> read_bytes(std::uint64_t count);
  FsResult<std::uint64_t> seek(Seek target);
  // Records what a writer wrote; the open file ends either way.
  boost::asio::awaitable<FsResult<Unit>> flush();
  // Ends the open file without recording anything.
  boost::asio::awaitable<void> discard();

  // What a reader reads, which an upload's flush may have changed between
  // a stat and the open: the entry (its size that of the content read) and
  // the CID of that content ("" before the file's first flush).
  const PeerFsEntry& opened() const { return opened_; }
  const std::string& content_id() const { return content_id_; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t pos() const { return pos_; }

 private:
  boost::asio::awaitable<FsResult<Unit>> write_inner(std::string block);

  zarnu_protocol::client::files::Files files_;
  std::string path_;
  zarnu_protocol::client::files::Handle handle_;
  PeerFsEntry opened_;
  std::string content_id_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  bool append_ = false;
  bool truncate_ = false;
  boost::asio::any_io_executor executor_;
  bool open_ = true;
};

}  // namespace zarnu_webdav::fs
