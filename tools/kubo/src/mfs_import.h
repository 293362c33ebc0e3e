// The import of MFS files written in order, done beside the writes. A
// write appends to its file and tells the import how far the file now
// goes; a thread of its own reads the new bytes back (from the page cache)
// and hands them to an importer whose workers hash and store them, while
// the writer's reply is on its way, so a writer waits for its bytes to
// reach the disk, not for their blocks. stat
// waits for the import to catch up and closes it.
//
// An import trusts the bytes of its file below the end it was told:
// whoever changes them otherwise cancels the import first. Callable from
// any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/kubo/src/importer.h"

namespace zarnu_kubo {

class BackgroundImport {
 public:
  struct Import;

  // `workers` outlive this.
  BackgroundImport(BlockSink sink, ImportWorkers& workers);
  ~BackgroundImport();
  BackgroundImport(const BackgroundImport&) = delete;
  BackgroundImport& operator=(const BackgroundImport&) = delete;

  // A new import of the (empty) file at `file`; nothing when the file
  // cannot be opened for reading.
  std::shared_ptr<Import> begin(const std::filesystem::path& file);
  // Where the import's file ends now: its bytes up to `end` are written.
  void extend(const std::shared_ptr<Import>& import, std::uint64_t end);
  // The import's file is about to change otherwise: the import ends.
  void cancel(const std::shared_ptr<Import>& import);
  // The end the import was last told.
  std::uint64_t end(const std::shared_ptr<Import>& import);
  // Waits until the import has taken every byte up to its end and gives
  // the root of that content; the import goes on, so the file may still
  // grow. Nothing when it was cancelled or a block could not be stored.
  std::optional<DagRef> close(const std::shared_ptr<Import>& import);

 private:
  void run();

  BlockSink sink_;
  ImportWorkers& workers_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable progress_;
  std::deque<std::shared_ptr<Import>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zarnu_kubo
