// Range field values against content sizes: a part must lie within the
// content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "webdav/src/dav/headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t content = 0;
  std::memcpy(&content, data, 8);
  // Small sizes matter most; keep the rest reachable.
  if ((content >> 63) == 0) content %= 4096;
  const std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
  const auto answer = zarnu_webdav::dav::parse_range(value, content);
  using Kind = zarnu_webdav::dav::RangeAnswer::Kind;
  if (answer.kind == Kind::Part &&
      (answer.range.first > answer.range.last || answer.range.last >= content || answer.range.length() == 0)) {
    std::abort();
  }
  return 0;
}
