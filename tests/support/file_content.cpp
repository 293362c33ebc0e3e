#include "tests/support/file_content.h"

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "common/src/file_descriptor.h"
#include "common/src/os_error.h"
#include "common/src/read_file.h"

namespace zarnu::testing {

namespace {

// Tests read back what they made; the cap only stops a runaway device.
constexpr std::size_t kLargestFile = std::size_t{4} << 30;

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error_number) {
  throw std::runtime_error(what + " " + path.string() + ": " + zarnu_common::os_error_text(error_number));
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  auto text = zarnu_common::read_file(path, kLargestFile);
  if (text) return std::move(*text);
  const auto& failure = text.error();
  if (failure.step == zarnu_common::ReadFileError::Step::Open && failure.error_number == ENOENT) return {};
  fail("read", path, failure.error_number);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  zarnu_common::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) fail("open", path, errno);
  if (auto written = zarnu_common::write_all(file.get(), content); !written) fail("write", path, written.error());
  if (auto closed = file.close(); !closed) fail("close", path, closed.error());
}

bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::string bx(std::size_t{1} << 20, '\0'), by(std::size_t{1} << 20, '\0');
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() ||
        bx.compare(0, static_cast<std::size_t>(x.gcount()), by, 0, static_cast<std::size_t>(y.gcount())) != 0) {
      return false;
    }
  }
  return !x && !y;
}

std::filesystem::path copy_program_for_every_account(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  constexpr auto kEveryAccount = std::filesystem::perms(0755);
  std::filesystem::create_directories(to);
  std::filesystem::permissions(to, kEveryAccount);
  const auto copy = to / from.filename();
  std::filesystem::copy_file(from, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, kEveryAccount);
  return copy;
}

}  // namespace zarnu::testing
