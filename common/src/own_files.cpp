#include "common/src/own_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/src/os_error.h"

namespace zarnu_common::own_files {

namespace {

// As this version and earlier ones make them.
constexpr const char* kOwnState[] = {"data", "data-journal", "data-wal", "data-shm", "repo"};
constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

}  // namespace

Closing close_earlier_state() {
  std::vector<std::string> closed;
  std::vector<std::string> failed;
  for (const char* name : kOwnState) {
    struct stat found {};
    if (::stat(name, &found) != 0 || (found.st_mode & kOthers) == 0) continue;
    const mode_t was = found.st_mode & 07777;
    const mode_t now = was & ~kOthers;
    if (::chmod(name, now) != 0) {
      failed.push_back(fmt::format("{} ({:04o}): {}", name, was, os_error_text(errno)));
    } else {
      closed.push_back(fmt::format("{} (was {:04o}, now {:04o})", name, was, now));
    }
  }
  Closing closing;
  if (!closed.empty()) {
    closing.line =
        fmt::format("Closed to other users what an earlier version left open to them: {}", fmt::join(closed, ", "));
  }
  if (!failed.empty()) {
    closing.failed = true;
    closing.line += fmt::format("{}Open to other users and could not be closed: {}", closing.line.empty() ? "" : "; ",
                                fmt::join(failed, ", "));
  }
  return closing;
}

}  // namespace zarnu_common::own_files
