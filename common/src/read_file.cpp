#include "common/src/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/src/file_descriptor.h"
#include "common/src/os_error.h"

namespace zarnu_common {

std::string ReadFileError::text() const { return os_error_text(error_number); }

Result<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t limit) {
  using Step = ReadFileError::Step;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Err(ReadFileError{Step::Open, errno, {}});
  // A regular file tells its size up front: one over the cap is refused
  // unread, and the rest is read straight into a string of that size (and
  // one byte more, where a file that grew shows). Other files (devices,
  // pipes) say nothing useful there.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Err(ReadFileError{Step::Read, errno, {}});
  std::size_t expected = 65536;
  if (S_ISREG(info.st_mode)) {
    if (static_cast<std::uint64_t>(info.st_size) > limit) return Err(ReadFileError{Step::Read, EFBIG, {}});
    expected = static_cast<std::size_t>(info.st_size) + 1;
  }
  std::string text;
  std::size_t got = 0;
  // A file that grows while it is read, or a device, is refused one byte
  // past the cap.
  while (true) {
    if (got == text.size()) text.resize(std::min(std::max(expected, 2 * got), limit + 1));
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      text.resize(got);
      return Err(ReadFileError{Step::Read, errno, std::move(text)});
    }
    if (n == 0) {
      text.resize(got);
      return text;
    }
    got += static_cast<std::size_t>(n);
    if (got > limit) {
      text.resize(got);
      return Err(ReadFileError{Step::Read, EFBIG, std::move(text)});
    }
  }
}

}  // namespace zarnu_common
