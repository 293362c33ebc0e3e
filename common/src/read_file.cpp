#include "common/src/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
  std::string text;
  // A regular file tells its size up front: one over the cap is refused
  // unread. Other files (devices, pipes) say nothing useful there.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Err(ReadFileError{Step::Read, errno, {}});
  if (S_ISREG(info.st_mode)) {
    if (static_cast<std::uint64_t>(info.st_size) > limit) return Err(ReadFileError{Step::Read, EFBIG, {}});
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  // A file that grows while it is read, or a device, is refused one byte
  // past the cap.
  std::array<char, 65536> buf;
  while (true) {
    const std::size_t room = limit - text.size();
    const std::size_t want = room < buf.size() ? room + 1 : buf.size();
    const ssize_t n = ::read(file.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(ReadFileError{Step::Read, errno, std::move(text)});
    }
    if (n == 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > limit) return Err(ReadFileError{Step::Read, EFBIG, std::move(text)});
  }
}

}  // namespace zarnu_common
