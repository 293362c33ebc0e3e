// Rows of client_identity: per share, the IPNS name under which its keeper
// publishes its identity record. Nothing is unique; readers take the oldest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/src/client/data/error.h"

namespace zarnu_protocol::client::data::identity {

struct Identity {
  std::array<std::uint8_t, 32> sid{};
  std::string cid;  // the IPNS name

  static Identity make(const std::array<std::uint8_t, 32>& sid, std::string cid) { return {sid, std::move(cid)}; }
  bool operator==(const Identity&) const = default;
};

Result<Unit> insert(const Identity& identity);
// Every identity of the share, oldest first.
Result<std::vector<Identity>> select(const std::array<std::uint8_t, 32>& sid);

}  // namespace zarnu_protocol::client::data::identity
