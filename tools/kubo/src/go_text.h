// Text formats Kubo's clients expect because Kubo is written in Go: JSON
// as Go's encoder writes it, and Go's duration syntax ("24h", "1h30m",
// "1.5s"). Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/result.h"

namespace zarnu_kubo {

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped and invalid
// UTF-8 replaced by U+FFFD, as Go writes it. No trailing newline.
std::string go_json(const nlohmann::ordered_json& value);

// Nanoseconds, or Go's error text (`time: invalid duration "x"`).
zarnu_common::Result<std::int64_t, std::string> parse_go_duration(std::string_view text);

// Go's ParseBool spellings; nothing for any other text.
std::optional<bool> parse_go_bool(std::string_view text);

// Go's ParseInt with base 0: optional sign, then 0x/0o/0b/0 prefixes.
std::optional<std::int64_t> parse_go_int(std::string_view text);

}  // namespace zarnu_kubo
