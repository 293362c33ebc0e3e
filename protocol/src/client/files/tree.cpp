/*
 * Resolves tree paths to database entries and then reads, makes, copies, moves or removes what
 * they name. Work on the tree goes to `entries`; the child list and the current version come
 * straight from `data`. The calls that change the tree take entries::shape_change() before their
 * first lookup and keep its result until they return, so the lookup and the change that rests on
 * it fall in one such span. The first step to fail ends the call with that step's error.
 */
#include "protocol/src/client/files/tree.h"

#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/data/version.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/paths.h"

namespace zarnu_protocol::client::files {
namespace {

using zarnu_common::Err;

// The entry at `source` carrying the last name of `dest`, and dest's
// parent, in the order whose first failure is reported.
struct Relocation {
  data::Entry parent;
  data::Entry entry;
};

// dest is looked up before source, so when both are missing the caller hears of dest. Only the
// entry in memory is renamed here: it still has source's id, and entries::copy or entries::move_
// does the storing.
Result<Relocation> relocation(std::string_view source, std::string_view dest) {
  auto at = entries::find(dest);
  if (!at) return Err(std::move(at).error());
  if (!at->parent) return Err(Error::entry_not_found(std::string(dest)));
  auto entry = entries::get(source);
  if (!entry) return Err(std::move(entry).error());
  if (at->name.empty()) return Err(Error::no_such_file_or_directory(std::string(dest)));
  entry->name = std::move(at->name);
  return Relocation{std::move(*at->parent), std::move(*entry)};
}

}  // namespace

Result<std::vector<FsEntry>> ls(std::string_view path) {
  const auto trimmed = normalise(path);
  auto entry = entries::get(trimmed);
  if (!entry) return Err(std::move(entry).error());
  auto children = data::entry::select_by_parent(entry->id);
  if (!children) return Err(std::move(children).error());
  std::vector<FsEntry> out;
  out.reserve(children->size());
  for (const auto& child : *children) out.push_back(FsEntry::from_entry(child));
  return out;
}

Result<FsEntry> stat(std::string_view path) {
  auto entry = entries::get(normalise(path));
  if (!entry) return Err(std::move(entry).error());
  return FsEntry::from_entry(*entry);
}

Result<Unit> mkdir(std::string_view path, bool recursive) {
  const auto changing = entries::shape_change();
  const std::string full = normalise(path);
  auto c = data::open();
  if (!c) return Err(std::move(c).error());
  auto walked = entries::walk(*c, full);
  if (!walked) return Err(std::move(walked).error());
  const auto& names = walked->names;
  // `found` counts the leading names that exist. With only "/a" stored, "/a/b/c" has 3 names and
  // found = 1: without `recursive` it fails, as 1 + 1 < 3, and with it b and c are made below a.
  // "/" has no names, so 0 == 0 reports it as existing.
  const std::size_t found = walked->found();
  if (found == names.size()) return Err(Error::directory_exists(full));
  const data::Entry& deepest = walked->entries.back();
  if (deepest.kind == data::EntryKind::File) {
    if (!recursive) return Err(Error::entry_not_found(full));
    // Nothing is made below a file: it stands where the first directory
    // to make would go. (The root is no file, so a name led to it.)
    const auto& file = names[found - 1];
    // The names are views into `full`, so pointer distance gives the end of the file's path: in
    // "/a/f/x" the file "f" starts at 3 and has size 1, which cuts the text to "/a/f". `full` must
    // stay alive and unchanged while the names are used.
    return Err(Error::directory_exists(full.substr(0, file.data() + file.size() - full.data())));
  }
  if (!recursive && found + 1 < names.size()) return Err(Error::entry_not_found(full));
  // Below the first missing name nothing exists yet: each directory made
  // holds the next one, without a lookup.
  auto made = entries::create_dirs(*c, deepest.id, std::span(names).subspan(found));
  if (!made) return Err(std::move(made).error());
  return Unit{};
}

Result<Unit> cp(std::string_view source, std::string_view dest) {
  const auto changing = entries::shape_change();
  auto r = relocation(source, dest);
  if (!r) return Err(std::move(r).error());
  return entries::copy(r->parent.id, r->entry);
}

Result<Unit> mv(std::string_view source, std::string_view dest) {
  const auto changing = entries::shape_change();
  auto r = relocation(source, dest);
  if (!r) return Err(std::move(r).error());
  return entries::move_(r->parent.id, r->entry);
}

Result<Unit> rm(std::string_view path) {
  const auto changing = entries::shape_change();
  auto entry = entries::get(path);
  if (!entry) return Err(std::move(entry).error());
  return entries::remove(*entry);
}

Result<std::uint64_t> get_eid(std::string_view path) {
  auto entry = entries::get(path);
  if (!entry) return Err(std::move(entry).error());
  return entry->id;
}

Result<std::string> current_cid(std::uint64_t eid) {
  auto current = data::version::select_current(eid);
  if (!current) return Err(Error(std::move(current).error()));
  // The query worked but found no current version; this is kept apart from a failed query, whose
  // own error is passed on above.
  if (!*current) return Err(Error::data_inconsistency());
  return std::move((*current)->cid);
}

}  // namespace zarnu_protocol::client::files
