// Reading a whole file into memory, with a cap on its size: a file larger
// than its reader expects, or a device that never ends, is refused whole
// instead of filling memory or being cut to a prefix. Safe from any thread;
// it blocks on the file system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/src/result.h"

namespace zarnu_common {

struct ReadFileError {
  // Where it failed: opening the file, or reading it once open.
  enum class Step { Open, Read };
  Step step;
  // The operating system's error; EFBIG when the file is over the cap.
  int error_number;
  // What was read before the failure, for callers that report where
  // reading stopped.
  std::string partial;

  // "<description> (os error N)".
  std::string text() const;
};

// The whole content of `path`, at most `limit` bytes of it.
Result<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace zarnu_common
