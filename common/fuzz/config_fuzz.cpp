// The configuration file and the JSON reader behind it.
#include <cstdint>
#include <string_view>

#include "common/src/config.h"
#include "common/src/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zarnu_common::config::Config::parse(text);
  (void)zarnu_common::json::parse(text, true);
  return 0;
}
