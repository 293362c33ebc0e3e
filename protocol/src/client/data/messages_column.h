// Reading a client protobuf message back from its BLOB column: a column
// that does not decode fails the row, so callers get a record or the
// store's error, never a half-read message.
#pragma once

#include "common/src/sqlite.h"

namespace zarnu_protocol::client::data {

template <typename Decode>
auto read_message_column(zarnu_common::sqlite::Row& row, int index, Decode decode) {
  using Message = std::remove_cvref_t<decltype(*decode(zarnu_common::sqlite::BytesView{}))>;
  const auto bytes = row.blob_view(index);
  if (!row.ok()) return Message();
  auto decoded = decode(bytes);
  if (!decoded) {
    row.fail(zarnu_common::sqlite::Error::column_conversion(index, decoded.error().message()));
    return Message();
  }
  return std::move(decoded).value();
}

}  // namespace zarnu_protocol::client::data
