/*
 * Creates a uniquely named folder whose name carries the process id, the prefix by which
 * test_guard finds folders left behind.
 */
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include "common/src/random.h"
#include "tests/support/file_content.h"

namespace zarnu::testing {

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() /
          ("zarnu-test-" + std::to_string(::getpid()) + "-" + zarnu_common::random_alphanumeric(12));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // With the error_code, a failed removal does not throw from the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const { write_file(path_ / name, content); }

}  // namespace zarnu::testing
