/*
 * Resolves a path to its entry, reads that entry's version rows from the store and converts them
 * into the command's output; a failure at any step ends the command with an error.
 */
#include "protocol/src/client/commands/files/version_ls.h"

#include "common/src/params.h"
#include "protocol/src/client/commands/files/outputs.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/files/entries.h"

namespace zarnu_protocol::client::commands::files::version_ls {
namespace {

// The vid settles ties, so the order is stable: timestamps 5, 9, 9 are listed as both 9s by
// ascending vid, then the 5.
constexpr const char* kSelectVersions =
    "\n        SELECT vid, eid, cid, key, size, aid, timestamp FROM client_version\n"
    "        WHERE eid = ? ORDER BY timestamp DESC, vid ASC";

}  // namespace

boost::asio::awaitable<CommandResult> VersionLs::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesVersionLs>(param);
  if (p == nullptr) co_return zarnu_common::Err(zarnu_common::commands::Error::unexpected_param());
  auto entry = client::files::entries::get(p->path);
  if (!entry) co_return zarnu_common::Err(failure(std::move(entry).error()));
  // Refused before the query, so that a path to another kind of entry gives an error instead of an
  // empty listing.
  if (entry->kind != data::EntryKind::File) {
    co_return zarnu_common::Err(failure(client::files::Error::not_a_file(p->path)));
  }
  // A row that does not read as a version (a key of another length than
  // 32 bytes) fails the whole listing with the store's text.
  auto versions = data::run<std::vector<data::Version>>([&](zarnu_common::sqlite::Connection& c) {
    return c.query_all(kSelectVersions, {entry->id}, data::Version::from_row);
  });
  if (!versions) co_return zarnu_common::Err(failure(std::move(versions).error()));
  // A file without version rows is no error: the loop adds nothing and the output holds an empty
  // list.
  std::vector<VersionInfo> infos;
  infos.reserve(versions->size());
  for (const auto& version : *versions) infos.push_back(VersionInfo::from(version));
  co_return std::make_unique<FilesVersionLsOutput>(std::move(infos));
}

}  // namespace zarnu_protocol::client::commands::files::version_ls
