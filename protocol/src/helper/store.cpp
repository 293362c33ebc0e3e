/*
 * Opens the shared SQLite file and runs table creation on it, turning SQLite errors into the
 * store's own.
 */
#include "protocol/src/helper/store.h"

#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::helper::store {

Result<zarnu_common::sqlite::Connection> open() {
  auto connection = zarnu_common::sqlite::Connection::open(kDataPath);
  if (!connection) return zarnu_common::Err(std::move(connection).error());
  return std::move(connection).value();
}

Result<zarnu_common::sqlite::Connection> create_table(const std::string& batch) {
  auto connection = open();
  if (!connection) return connection;
  // On failure the connection is not handed out, so a caller that gets one knows the batch
  // succeeded.
  if (auto done = connection->execute_batch(batch); !done) return zarnu_common::Err(std::move(done).error());
  return connection;
}

}  // namespace zarnu_protocol::helper::store
