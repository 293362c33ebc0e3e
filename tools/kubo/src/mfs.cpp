/*
 * Maps cleaned paths onto real files under one root and works out their CIDs on demand. A write
 * changes the file, drops the cached nodes it affects and, where the bytes continue from the
 * start, lets a background import follow along. A stat takes the cached node, closes that import
 * or reads the file, and builds directories from their children. The cache and the followed
 * imports are guarded by one mutex, which the public operations on files take and the private
 * helpers expect to be held.
 */
#include "tools/kubo/src/mfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/src/file_descriptor.h"
#include "tools/kubo/src/errors.h"
#include "tools/kubo/src/files_util.h"

namespace zarnu_kubo {

namespace fs = std::filesystem;
using zarnu_common::FileDescriptor;

namespace {

const char* const kNotExist = "file does not exist";

// Expects a cleaned path: "/a/b" gives "a" and "b", and "/" gives nothing, so local maps it to the
// root folder itself.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start < path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "/a/b" gives "/a" and "/a" gives "/". The path must contain a slash.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Rethrows a file system failure as the command's failure.
[[noreturn]] void fail_os(const std::string& what) { throw CommandError::os(errno, what); }

}  // namespace

// The sink handed to import_ captures this. As import_ is declared last, it is destroyed first,
// while the members its sink uses still exist.
Mfs::Mfs(fs::path root, const Blocks& blocks, ImportWorkers& workers)
    : root_(std::move(root)), blocks_(blocks), workers_(workers), import_(sink(), workers) {
  fs::create_directories(root_);
}

// Resolves the path as text, without touching the disk. A ".." at the root is dropped, so no
// result climbs above it: "/a/../../b" pushes "a", pops it, ignores the second ".." and gives
// "/b". Empty parts and "." vanish, which also removes a trailing slash.
zarnu_common::Result<std::string, std::string> Mfs::clean_path(std::string_view path) {
  if (path.empty()) return zarnu_common::Err(std::string("paths must not be empty"));
  if (path.front() != '/') return zarnu_common::Err(std::string("paths must start with a leading slash"));
  if (path.find('\0') != std::string_view::npos) return zarnu_common::Err(std::string("paths must not contain NUL"));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string cleaned;
  for (const auto& part : out) cleaned += "/" + part;
  return cleaned.empty() ? std::string("/") : cleaned;
}

fs::path Mfs::local(const std::string& path) const {
  fs::path out = root_;
  for (const auto& part : segments(path)) out /= part;
  return out;
}

void Mfs::invalidate(const std::string& path) {
  // The path, everything below it, and every directory above it.
  for (auto it = cache_.lower_bound(path); it != cache_.end() && it->first.rfind(path, 0) == 0;) {
    // A plain prefix match also drops siblings, such as "/ab" for "/a". That costs only a
    // recomputation, whereas the import loop below has to respect the name boundary.
    it = cache_.erase(it);
  }
  // An import follows one file's bytes; a folder's change may have been
  // the removal of a file below it.
  for (auto it = following_.lower_bound(path); it != following_.end() && it->first.rfind(path, 0) == 0;) {
    if (it->first.size() == path.size() || it->first[path.size()] == '/') {
      import_.cancel(it->second.import);
      it = following_.erase(it);
    } else {
      // Steps on instead of stopping: "/a-b" sorts between "/a" and "/a/b", so entries below the
      // path may still follow.
      ++it;
    }
  }
  // A directory's CID depends on its children's, so for "/a/b" both "/a" and "/" have to go.
  for (std::string at = path; at != "/";) {
    at = parent_of(at);
    cache_.erase(at);
  }
}

// Returns with a regular path in place or throws. It may create the file and its parents, and it
// runs twice per write: once before the body is read and again under the lock that covers the
// writing.
void Mfs::open_checks(const std::string& path, const MfsWrite& options) {
  const auto file = local(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw CommandError(path + " was not a file");
    return;
  }
  if (errno != ENOENT) {
    // A file stands where the path needs a directory.
    if (errno == ENOTDIR) throw CommandError(kNotExist);
    fail_os(path);
  }
  if (!options.create) throw CommandError(kNotExist);
  const auto parent = file.parent_path();
  if (options.parents) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      throw CommandError(ec == std::errc::not_a_directory || ec == std::errc::file_exists ? kNotExist : ec.message());
  } else if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw CommandError(kNotExist);
  }
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) fail_os(path);
  // The new, empty file already changes the CIDs of the directories above it.
  invalidate(path);
}

// Must not take mutex_: compute holds it while the workers call this sink and the importer waits
// for them.
BlockSink Mfs::sink() const {
  return [this](const libp2p::Cid& cid, BytesView block) {
    try {
      blocks_.put(cid, block);
    } catch (const std::system_error& e) {
      throw CommandError(e.what());
    }
  };
}

void Mfs::prepare_write(const std::string& path, const MfsWrite& options) {
  const std::lock_guard lock(mutex_);
  open_checks(path, options);
}

void Mfs::write(const std::string& path, const MfsWrite& options, const MfsBody& body) {
  const std::lock_guard lock(mutex_);
  // The file may have gone while the body arrived.
  open_checks(path, options);
  FileDescriptor fd(::open(local(path).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) fail_os(path);
  // Taken out while the file changes; an import that this write does not
  // continue is cancelled before the file changes under it.
  std::optional<Following> following;
  // Moved out of the map first, since invalidate would otherwise cancel the very import this write
  // may continue.
  if (auto found = following_.find(path); found != following_.end()) {
    following = std::move(found->second);
    following_.erase(found);
  }
  invalidate(path);
  const auto drop = [&] {
    if (following) import_.cancel(following->import);
    following.reset();
  };
  if (options.truncate) {
    drop();
    if (::ftruncate(fd.get(), 0) != 0) fail_os(path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_os(path);
  // Measured after the truncation, so it is 0 for a truncating write.
  const auto size_before = static_cast<std::uint64_t>(st.st_size);
  // The import goes on only where this write continues it at the end of
  // the file; a truncating write at the start begins a new one.
  if (options.truncate && options.offset == 0) {
    following.reset();
    if (auto begun = import_.begin(local(path))) following = Following{std::move(begun), {}};
  } else if (following && options.offset < import_.end(following->import)) {
    // The write would change bytes the import already covers: with its end at 300, a write at 200
    // drops it.
    drop();
  }
  try {
    // Writing past the end leaves a hole that reads as zeros.
    if (size_before < options.offset && ::ftruncate(fd.get(), static_cast<off_t>(options.offset)) != 0) {
      fail_os(path);
    }
    // Here `at` counts from the start of the body, not of the file.
    const auto take = [&](std::string_view piece, std::uint64_t at) {
      if (auto written = zarnu_common::write_all_at(fd.get(), piece, options.offset + at); !written) {
        throw CommandError::os(written.error(), "write");
      }
    };
    if (body.spool < 0) {
      std::uint64_t at = 0;
      for (const auto piece : body.pieces) {
        take(piece, at);
        at += piece.size();
      }
    } else {
      std::vector<char> buffer(1024 * 1024);
      std::uint64_t done = 0;
      while (done < body.size) {
        const ssize_t n = ::pread(body.spool, buffer.data(), std::min<std::uint64_t>(buffer.size(), body.size - done),
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_os("read received data");
        take(std::string_view(buffer.data(), static_cast<std::size_t>(n)), done);
        done += static_cast<std::uint64_t>(n);
      }
    }
  } catch (...) {
    // Part of the body may already be in the file, so the import can no longer be trusted to match
    // it.
    drop();
    throw;
  }
  // Runs after the bytes are in the file, so the import is never sent to a range not yet written.
  // An empty body is left out, as its empty range would only use up a place among those waiting.
  if (following && body.size > 0) {
    const std::uint64_t end = import_.end(following->import);
    const std::uint64_t reached = following->take(options.offset, options.offset + body.size, end);
    if (reached == kUnfollowable) {
      drop();
    } else if (reached > end) {
      import_.extend(following->import, reached);
    }
  }
  // Put back only on success; after a throw the path is no longer followed and stat reads the
  // file.
  if (following) following_.insert_or_assign(path, std::move(*following));
}

// With the import at 100, a write of [200, 300) waits and 100 comes back. A later [100, 200) moves
// the end to 200, which then meets the waiting range, so 300 comes back and both are erased.
std::uint64_t Mfs::Following::take(std::uint64_t from, std::uint64_t to, std::uint64_t end) {
  // Ranges ahead of the import are kept apart until the bytes between
  // them and the import's end arrive: a gap read now would be imported as
  // zeros.
  if (ahead.size() >= kMaxAhead) return kUnfollowable;
  auto [at, inserted] = ahead.try_emplace(from, to);
  // Two writes from the same offset keep the longer reach.
  if (!inserted) at->second = std::max(at->second, to);
  std::uint64_t reached = end;
  // The map is sorted by start, so the first range beyond `reached` marks a gap and ends the walk.
  for (auto first = ahead.begin(); first != ahead.end() && first->first <= reached; first = ahead.erase(first)) {
    reached = std::max(reached, first->second);
  }
  return reached;
}

// Needs mutex_ held. It recurses through directories and caches each node on the way, so after a
// change only the changed path and the directories above it are worked out again, apart from
// siblings dropped with them.
MfsNode Mfs::compute(const std::string& path) {
  if (auto hit = cache_.find(path); hit != cache_.end()) return hit->second;
  const auto file = local(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw CommandError(kNotExist);
    fail_os(path);
  }
  std::optional<DagRef> ref;
  const bool directory = S_ISDIR(st.st_mode);
  if (directory) {
    std::vector<std::pair<std::string, DagRef>> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file, ec)) {
      const std::string name = entry.path().filename().string();
      entries.emplace_back(name, compute(path == "/" ? "/" + name : path + "/" + name).ref);
    }
    if (ec) throw CommandError(ec.message());
    ref = make_directory(std::move(entries), sink());
  } else if (auto found = following_.find(path);
             found != following_.end() && import_.end(found->second.import) == static_cast<std::uint64_t>(st.st_size) &&
             (ref = import_.close(found->second.import))) {
    // The import had the whole file.
  } else {
    // Reached when no import follows the file, when its end differs from the file size because
    // ranges still wait for a gap, or when closing it gave no result.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) fail_os(path);
    FileImporter importer(sink(), kDefaultChunkSize, &workers_);
    std::vector<std::uint8_t> buffer(kDefaultChunkSize);
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_os(path);
      if (n == 0) break;
      // Reads may be short without changing the CID, since the importer gathers its own fixed-size
      // chunks.
      importer.write(BytesView(buffer.data(), static_cast<std::size_t>(n)));
    }
    ref = importer.finish();
  }
  MfsNode node{std::move(*ref), directory};
  cache_.insert_or_assign(path, node);
  return node;
}

MfsNode Mfs::stat(const std::string& path) {
  const std::lock_guard lock(mutex_);
  return compute(path);
}

std::optional<std::string> Mfs::remove(const std::string& path, bool recursive, bool force) {
  const std::lock_guard lock(mutex_);
  if (path == "/") return std::string("cannot delete root");
  const auto file = local(path);
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is removed rather than its target.
  if (::lstat(file.c_str(), &st) != 0) {
    if (force) return std::nullopt;
    return std::string(kNotExist);
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    // Either flag is enough to remove a directory.
    if (!recursive && !force) return std::string("path is a directory, use -r to remove directories");
    fs::remove_all(file, ec);
  } else {
    fs::remove(file, ec);
  }
  // Done even after an error, since remove_all may have deleted part of the tree.
  invalidate(path);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace zarnu_kubo
