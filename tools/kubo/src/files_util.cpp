/*
 * Replaces files by writing a temporary one and renaming it, and reads whole files up to a size
 * limit. System call failures leave as std::system_error, except that a missing file is an empty
 * result when reading.
 */
#include "tools/kubo/src/files_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/src/file_descriptor.h"
#include "common/src/random.h"
#include "common/src/read_file.h"

namespace zarnu_kubo {

void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string unique_suffix() {
  // 16 characters are 95 bits: no two writers draw the same, whichever
  // thread or process they run in.
  return std::to_string(::getpid()) + '-' + zarnu_common::random_alphanumeric(16);
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, int mode) {
  auto temp = path;
  // The suffix goes on the end of the full path, so both names share a folder and file system;
  // rename() cannot cross file systems.
  temp += ".tmp-" + unique_suffix();
  {
    // O_EXCL makes open fail if the name exists, so no other file is overwritten. The inner scope
    // closes the descriptor before the rename.
    zarnu_common::FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) throw_errno("open " + temp.string());
    if (auto written = zarnu_common::write_all(fd.get(), content); !written) {
      ::unlink(temp.c_str());
      throw std::system_error(written.error(), std::generic_category(), "write");
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // unlink() may overwrite errno, and the error to report is the one from rename().
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw_errno("rename " + path.string());
  }
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto text = zarnu_common::read_file(path, limit);
  if (text) return std::move(*text);
  const auto& failure = text.error();
  const int error = failure.error_number;
  if (failure.step == zarnu_common::ReadFileError::Step::Open) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "open " + path.string());
  }
  if (error == EFBIG) throw std::system_error(EFBIG, std::generic_category(), path.string());
  throw std::system_error(error, std::generic_category(), "read " + path.string());
}

}  // namespace zarnu_kubo
