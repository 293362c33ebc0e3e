/*
 * Imports growing files in the background: extend queues an import with its new end, one thread in
 * run() reads the bytes back in bounded turns and feeds the importer, and close waits until it has
 * caught up. One mutex guards the queue and the progress of the imports; reading and feeding
 * happen outside it, so callers are not held up by disk or hashing. work_ wakes the thread when
 * something is queued, progress_ wakes close after a turn or a cancel.
 */
#include "tools/kubo/src/mfs_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "common/src/file_descriptor.h"

namespace zarnu_kubo {

namespace {
// Bytes read back and imported per turn.
constexpr std::uint64_t kStep = 1024 * 1024;
}  // namespace

struct BackgroundImport::Import {
  zarnu_common::FileDescriptor file;
  FileImporter importer;
  // Guarded by the BackgroundImport's mutex; the importer is fed only by
  // its thread, while `busy`.
  std::uint64_t imported = 0;
  std::uint64_t end = 0;
  bool queued = false;
  bool busy = false;
  bool cancelled = false;
  bool failed = false;
};

// The thread is the last member declared, so the mutex, the queue and the flags exist before run()
// first touches them.
BackgroundImport::BackgroundImport(BlockSink sink, ImportWorkers& workers)
    : sink_(std::move(sink)), workers_(workers), thread_([this] { run(); }) {}

BackgroundImport::~BackgroundImport() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  // The thread finishes the turn it is in, then returns even when imports are still queued.
  thread_.join();
}

std::shared_ptr<BackgroundImport::Import> BackgroundImport::begin(const std::filesystem::path& file) {
  zarnu_common::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  return std::make_shared<Import>(Import{std::move(fd), FileImporter(sink_, kDefaultChunkSize, &workers_)});
}

void BackgroundImport::extend(const std::shared_ptr<Import>& import, std::uint64_t end) {
  {
    const std::lock_guard lock(mutex_);
    import->end = end;
    // An import stands in the queue at most once: while `queued` is set, storing the new end is
    // enough, as run() compares against it after its turn.
    if (import->queued || import->cancelled || import->failed || import->imported == end) return;
    import->queued = true;
    queue_.push_back(import);
  }
  work_.notify_one();
}

void BackgroundImport::cancel(const std::shared_ptr<Import>& import) {
  {
    const std::lock_guard lock(mutex_);
    import->cancelled = true;
  }
  progress_.notify_all();
}

std::uint64_t BackgroundImport::end(const std::shared_ptr<Import>& import) {
  const std::lock_guard lock(mutex_);
  return import->end;
}

std::optional<DagRef> BackgroundImport::close(const std::shared_ptr<Import>& import) {
  std::unique_lock lock(mutex_);
  // The importer may be copied only between writes, hence the wait for `busy` to clear.
  progress_.wait(
      lock, [&] { return import->cancelled || import->failed || (import->imported == import->end && !import->busy); });
  if (import->cancelled || import->failed) return std::nullopt;
  // Closed on a copy: the import goes on with what follows.
  FileImporter copy = import->importer;
  lock.unlock();
  try {
    return copy.finish();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void BackgroundImport::run() {
  std::vector<std::uint8_t> buffer(kStep);
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto import = std::move(queue_.front());
    queue_.pop_front();
    if (import->cancelled) {
      import->queued = false;
      continue;
    }
    const std::uint64_t from = import->imported;
    // A file told to end at 2.5 MiB takes three turns: 1 MiB, 1 MiB, then the remaining 0.5 MiB.
    const auto want = static_cast<std::size_t>(std::min(import->end - from, kStep));
    import->busy = true;
    lock.unlock();
    // Bytes read before a cancel are the import's; those read after one
    // are dropped below, as the cancel comes before the change.
    std::size_t got = 0;
    bool read_ok = true;
    while (got < want) {
      const ssize_t n = ::pread(import->file.get(), buffer.data() + got, want - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes mean the file is shorter than extend said, which fails the import just as a
      // read error does.
      if (n <= 0) {
        read_ok = false;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    lock.lock();
    bool fed = false;
    if (read_ok && !import->cancelled) {
      lock.unlock();
      try {
        import->importer.write(BytesView(buffer.data(), got));
        fed = true;
      } catch (const std::exception&) {
      }
      lock.lock();
    }
    if (fed) {
      import->imported = from + got;
    } else if (!import->cancelled) {
      import->failed = true;
    }
    import->busy = false;
    if (import->imported < import->end && !import->cancelled && !import->failed) {
      // To the back of the queue, so a long import takes turns with the others.
      queue_.push_back(import);
    } else {
      import->queued = false;
    }
    progress_.notify_all();
  }
}

}  // namespace zarnu_kubo
