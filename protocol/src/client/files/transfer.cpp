// add and get: whole local files in and out of the tree, one chunk at a
// time through an open file of their own.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "common/src/blocking_pool.h"
#include "common/src/file_descriptor.h"
#include "common/src/random.h"
#include "protocol/src/client/files/files.h"
#include "protocol/src/client/files/paths.h"
#include "protocol/src/client/files/sealing.h"

namespace zarnu_protocol::client::files {
namespace {

using zarnu_common::Err;
using zarnu_common::FileDescriptor;
using zarnu_common::run_blocking;
using namespace boost::asio::experimental::awaitable_operators;

// A local path the system would read only up to its first NUL names
// another file than the caller's: there is no such file.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Blocking file work goes to the blocking pool.
boost::asio::awaitable<int> open_local(std::string path, int flags) {
  if (has_nul(path)) co_return -1;
  auto job = [path = std::move(path), flags] { return ::open(path.c_str(), flags | O_CLOEXEC, 0666); };
  co_return co_await run_blocking(std::move(job));
}

// Where a get writes. The content goes to a new file beside the
// destination, which takes the destination's place only once it is whole:
// a get that fails half way (node gone, damaged chunk, full disk) leaves
// the file that was there as it was. A destination that is no regular file
// (a device, a pipe), or one beside which no file can be made, is written
// directly.
struct Destination {
  FileDescriptor file;
  // Empty while the destination itself is written.
  std::string temporary;
  // The file that a whole temporary replaces: the destination, or the file
  // it links to, so that a link stays a link.
  std::string final_path;
};

Destination open_destination(const std::string& dest) {
  // Nothing can be made under an empty name, nor under one cut at a NUL.
  if (dest.empty() || has_nul(dest)) return Destination{FileDescriptor(-1), "", dest};
  auto direct = [&] {
    return Destination{FileDescriptor(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)), "", dest};
  };
  std::string target = dest;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(dest.c_str(), nullptr);
    if (resolved == nullptr) return direct();
    target = resolved;
    std::free(resolved);
  }
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    // A file we may not write is refused as before, not replaced.
    if (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0) return direct();
    exists = true;
  } else if (errno != ENOENT) {
    return direct();
  }
  const auto slash = target.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string temporary =
      target.substr(0, name_at) + "." + target.substr(name_at) + "." + zarnu_common::random_alphanumeric(8) + ".part";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return direct();
  // The replacement keeps the permissions of the file it replaces.
  if (exists) (void)::fchmod(fd, st.st_mode & 07777);
  return Destination{FileDescriptor(fd), std::move(temporary), std::move(target)};
}

// An add reads and writes the local file in blocks of a few chunks: each
// chunk is sealed while the ones before it travel, the next block is read
// meanwhile, and a block's last chunks are still on their way while the
// next one is sealed (write_ahead), so the writes never wait for an empty
// pipeline between blocks.
constexpr std::uint64_t kAddBlock = 4 * sealing::kChunkSize;

bool readable_now(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) != 0;
}

// Up to one block; empty at the end; none on a read error.
boost::asio::awaitable<std::optional<std::string>> read_block(int fd) {
  auto job = [fd]() -> std::optional<std::string> {
    std::string block(kAddBlock, '\0');
    std::size_t got = 0;
    // Fill the whole block where the file has the bytes, so that every
    // write but the last carries whole chunks; but a source that has
    // nothing more at hand after a whole chunk (a pipe whose writer is
    // slow) does not hold back the chunks already read.
    while (got < block.size()) {
      if (got > 0 && got % sealing::kChunkSize == 0 && !readable_now(fd)) break;
      const ssize_t n = ::read(fd, block.data() + got, block.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    block.resize(got);
    return block;
  };
  co_return co_await run_blocking(std::move(job));
}

// Chunks a get writes to the local file in one blocking job.
constexpr std::size_t kGetBatch = 4;

// Writes `blocks`, which belong one after the other from `at`, and has the
// disk start on them at once: the fsync that ends a get then waits for the
// last blocks only, not for the whole file. (A destination that is no
// regular file refuses the hint; nothing depends on it.)
boost::asio::awaitable<bool> write_blocks(int fd, std::vector<std::string> blocks, std::uint64_t at) {
  auto job = [fd, blocks = std::move(blocks), at] {
    std::uint64_t length = 0;
    for (const auto& bytes : blocks) {
      if (!zarnu_common::write_all(fd, bytes)) return false;
      length += bytes.size();
    }
    (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    return true;
  };
  co_return co_await run_blocking(std::move(job));
}

// The local file's size when it was opened; a file that ends before it was
// cut while we read it, and its content would be a prefix passing for the
// whole.
boost::asio::awaitable<std::optional<std::uint64_t>> local_size(int fd) {
  auto job = [fd]() -> std::optional<std::uint64_t> {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  };
  co_return co_await run_blocking(std::move(job));
}

// A transfer abandoned by its caller (who hung up) ends by an exception at
// its current wait, past the discards of its own paths: its record must
// not outlive it, or a writer would keep the file locked against every
// later writer until the daemon restarts, and a reader would keep its
// chunks. The discard runs apart from the abandoned call; discarding a
// record that has already ended changes nothing, so the guard needs no
// disarming.
class DiscardWhenDone {
 public:
  DiscardWhenDone(const Files& files, Handle handle, boost::asio::any_io_executor executor)
      : files_(files), handle_(handle), executor_(std::move(executor)) {}
  DiscardWhenDone(const DiscardWhenDone&) = delete;
  DiscardWhenDone& operator=(const DiscardWhenDone&) = delete;
  ~DiscardWhenDone() { boost::asio::co_spawn(executor_, discard(files_, handle_), boost::asio::detached); }

 private:
  static boost::asio::awaitable<void> discard(Files files, Handle handle) { co_await files.discard(handle); }

  Files files_;
  Handle handle_;
  boost::asio::any_io_executor executor_;
};

}  // namespace

Reply<Done> Files::add(std::string source, std::string dest) const {
  source = normalise(source);
  dest = normalise(dest);
  auto target = add_target(source, dest);
  if (!target) co_return Err(std::move(target.error()));
  // The local file first: a missing one changes nothing in the tree.
  FileDescriptor local(co_await open_local(source, O_RDONLY));
  if (!local) co_return Err(Error::no_such_file_or_directory(source));
  const auto size_at_open = co_await local_size(local.get());
  OpenFlags flags;
  flags.write = true;
  auto opened = co_await open_handle(*target, flags);
  if (!opened) co_return Err(std::move(opened.error()));
  const Handle handle = opened->handle;
  const DiscardWhenDone discard_when_done(*this, handle, co_await boost::asio::this_coro::executor);
  // Discarding the writer takes back a file that its open made.
  auto fail = [&](Error error) -> Reply<Done> {
    co_await discard(handle);
    co_return Err(std::move(error));
  };
  // The next block is read from the local file while the current one is
  // sealed and written.
  auto block = co_await read_block(local.get());
  for (std::uint64_t position = 0;;) {
    if (!block) co_return co_await fail(Error::file_read(source));
    if (block->empty()) {
      if (size_at_open && position < *size_at_open) co_return co_await fail(Error::file_read(source));
      break;
    }
    const std::uint64_t length = block->size();
    auto [written, next] = co_await (write_ahead(handle, position, std::move(*block)) && read_block(local.get()));
    if (!written) co_return co_await fail(std::move(written.error()));
    position += length;
    block = std::move(next);
  }
  auto flushed = co_await flush(handle);
  // A flush that fails before its record ends leaves it to us.
  if (!flushed) co_return co_await fail(std::move(flushed.error()));
  co_return Done{};
}

Reply<Done> Files::get(std::string source, std::string dest) const {
  source = normalise(source);
  dest = normalise(dest);
  OpenFlags flags;
  flags.read = true;
  // The tree file first: a missing one creates nothing, here or there.
  auto opened = co_await open_handle(source, flags);
  if (!opened) co_return Err(std::move(opened.error()));
  const Handle handle = opened->handle;
  const DiscardWhenDone discard_when_done(*this, handle, co_await boost::asio::this_coro::executor);
  const std::uint64_t size = opened->entry.size;
  auto opening = [dest] { return std::make_shared<Destination>(open_destination(dest)); };
  auto out = co_await run_blocking(std::move(opening));
  FileDescriptor& local = out->file;
  if (!local) {
    co_await discard(handle);
    co_return Err(Error::file_creation(dest));
  }
  // A failed get takes its unfinished file away.
  struct DropUnfinished {
    ~DropUnfinished() {
      if (!out->temporary.empty()) ::unlink(out->temporary.c_str());
    }
    std::shared_ptr<Destination> out;
  } drop_unfinished{out};
  // A batch of chunks goes to the local file, in one blocking job, while
  // the next batch is fetched and opened: the disk's writes, not the trips
  // to and from the blocking pool, set the pace.
  std::vector<std::string> in_hand;
  std::uint64_t on_disk = 0;
  auto read_batch = [&](std::uint64_t from) -> Reply<std::vector<std::string>> {
    std::vector<std::string> batch;
    for (std::uint64_t at = from; at < size && batch.size() < kGetBatch;) {
      const std::uint64_t count = std::min(size - at, sealing::kChunkSize);
      auto chunk = co_await read(handle, at, count);
      if (!chunk) co_return Err(std::move(chunk.error()));
      batch.push_back(std::move(*chunk));
      at += count;
    }
    co_return batch;
  };
  for (std::uint64_t position = 0; position < size || !in_hand.empty();) {
    std::uint64_t in_hand_size = 0;
    for (const auto& chunk : in_hand) in_hand_size += chunk.size();
    Result<std::vector<std::string>> next = std::vector<std::string>();
    bool written = true;
    if (position < size && !in_hand.empty()) {
      std::tie(next, written) =
          co_await (read_batch(position) && write_blocks(local.get(), std::move(in_hand), on_disk));
    } else if (position < size) {
      next = co_await read_batch(position);
    } else {
      written = co_await write_blocks(local.get(), std::move(in_hand), on_disk);
    }
    on_disk += in_hand_size;
    in_hand.clear();
    if (!written || !next) {
      co_await discard(handle);
      co_return Err(!written ? Error::file_write(dest) : std::move(next.error()));
    }
    for (std::size_t i = 0; i < next->size(); ++i) position += std::min(size - position, sealing::kChunkSize);
    in_hand = std::move(*next);
  }
  co_await discard(handle);
  // Whole on disk before it takes the destination's place.
  auto finishing = [out] {
    if (out->temporary.empty()) return out->file.close().ok();
    if (::fsync(out->file.get()) != 0 || !out->file.close()) return false;
    if (::rename(out->temporary.c_str(), out->final_path.c_str()) != 0) return false;
    out->temporary.clear();
    return true;
  };
  if (!co_await run_blocking(std::move(finishing))) co_return Err(Error::file_write(dest));
  co_return Done{};
}

}  // namespace zarnu_protocol::client::files
