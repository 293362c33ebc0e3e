#include "common/src/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace zarnu_common {

std::string os_error_text(int error_number) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  const char* text = ::strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace zarnu_common
