// Rows of client_distribution: the sender-key record kept for each sender.
// sender is unique, and so is key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/src/sqlite.h"
#include "protocol/src/client/data/error.h"

namespace zarnu_protocol::client::data::distribution {

// (sender id, serialized sender-key record)
using Pair = std::pair<std::string, std::vector<std::uint8_t>>;

// Removes every row that clashes on a unique column (the sender's own row,
// and any row holding the same key bytes), then inserts the pair.
Result<Unit> replace(const std::string& sender, std::span<const std::uint8_t> key);
Result<std::optional<Pair>> select(const std::string& sender);
// The sender whose row holds exactly these key bytes, if any.
Result<std::optional<std::string>> holder(std::span<const std::uint8_t> key);
// The same on the caller's connection, inside its transaction.
zarnu_common::sqlite::Result<Unit> replace(zarnu_common::sqlite::Connection& c, const std::string& sender,
                                           std::span<const std::uint8_t> key);
zarnu_common::sqlite::Result<std::optional<Pair>> select(zarnu_common::sqlite::Connection& c,
                                                         const std::string& sender);

}  // namespace zarnu_protocol::client::data::distribution
