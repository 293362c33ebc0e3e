// Rows of client_author: one per 16-byte author id met in pulled changes.
// Only the storing of a pulled version reads or writes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/src/client/data/error.h"

namespace zarnu_protocol::client::data::author {

using Uid = std::array<std::uint8_t, 16>;

struct Author {
  std::uint64_t id = 0;
  Uid uid{};
  std::string name;  // always written empty
  bool operator==(const Author&) const = default;
};

Result<std::optional<Author>> select(const Uid& uid);
// Returns the new row id; an existing uid fails with SQLite's UNIQUE error.
Result<std::uint64_t> insert(const Uid& uid, const std::string& name);
// The same on the caller's connection, inside its transaction.
zarnu_common::sqlite::Result<std::optional<Author>> select(zarnu_common::sqlite::Connection& c, const Uid& uid);
zarnu_common::sqlite::Result<std::uint64_t> insert(zarnu_common::sqlite::Connection& c, const Uid& uid,
                                                   const std::string& name);

}  // namespace zarnu_protocol::client::data::author
