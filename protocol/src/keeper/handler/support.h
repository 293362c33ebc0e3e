// What the request handlers share: request fields as bytes and ids, byte
// fields of replies, and writes that only a kept share may take. Internal
// to the handler.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "common/src/blocking_pool.h"
#include "libp2p/src/bytes.h"
#include "protocol/src/keeper/data/error.h"
#include "protocol/src/keeper/data/member.h"
#include "protocol/src/keeper/handler/error.h"

namespace zarnu_protocol::keeper::handler::support {

using libp2p::as_bytes;

// An iid or pid: exactly 32 bytes, else E32202.
inline Result<data::Key32> id32(const std::string& field) {
  if (field.size() != 32) return Err(Error::data_conversion());
  data::Key32 id;
  std::copy(field.begin(), field.end(), id.begin());
  return id;
}

inline data::Bytes owned(const std::string& field) { return {field.begin(), field.end()}; }

// A reply's bytes field.
inline std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Runs `write() -> data::Result<T>` on the blocking pool when this keeper
// keeps share `sid`, and gives its value; E32201, with nothing written, for
// a share it does not keep. Member rows are never removed, so the answer
// cannot change between the check and the write.
template <typename F>
auto write_kept(const data::Key32& sid, F write)
    -> boost::asio::awaitable<Result<std::remove_cvref_t<decltype(*write())>>> {
  using T = std::remove_cvref_t<decltype(*write())>;
  auto job = [sid, write = std::move(write)]() mutable -> Result<T> {
    auto kept = data::member::kept(sid);
    if (!kept) return Err(std::move(kept).error());
    if (!*kept) return Err(Error::data_inconsistency());
    auto written = write();
    if (!written) return Err(std::move(written).error());
    return std::move(written).value();
  };
  co_return co_await zarnu_common::run_blocking(std::move(job));
}

}  // namespace zarnu_protocol::keeper::handler::support
