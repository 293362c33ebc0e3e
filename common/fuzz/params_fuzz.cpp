// JSON-RPC params as a caller writes them, read into a parameter record.
#include <cstdint>
#include <string>

#include "common/src/params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // absent params are not text
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto record = zarnu_common::params::read_call_params(text);
  if (record) (void)(*record)->debug();
  return 0;
}
