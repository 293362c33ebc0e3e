#include "protocol/src/client/files/tree.h"

#include "protocol/src/client/data/entry.h"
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

Result<Relocation> relocation(std::string_view source, std::string_view dest) {
  auto parent = entries::get_parent(dest);
  if (!parent) return Err(std::move(parent).error());
  auto entry = entries::get(source);
  if (!entry) return Err(std::move(entry).error());
  auto name = get_file_name(dest);
  if (!name) return Err(std::move(name).error());
  entry->name = std::move(*name);
  return Relocation{std::move(*parent), std::move(*entry)};
}

}  // namespace

std::optional<std::string> parent_path(std::string_view path) {
  // The start of the last component: pieces between "/", empty ones and
  // "." ones (but a leading ".") not counted.
  std::optional<std::size_t> last;
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto piece = path.substr(start, end - start);
    if (!piece.empty() && (piece != "." || start == 0)) last = start;
    start = end + 1;
  }
  if (!last) return std::nullopt;
  std::string_view prefix = path.substr(0, *last);
  for (;;) {
    if (prefix.size() > 1 && prefix.back() == '/') {
      prefix.remove_suffix(1);
    } else if (prefix.size() >= 2 && prefix.ends_with("/.")) {
      prefix.remove_suffix(1);
    } else {
      break;
    }
  }
  return std::string(prefix);
}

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
  // The paths to make, innermost first: each one whose parent is missing
  // adds that parent (recursive only). A loop, not a recursion: a caller's
  // path may be deeper than the thread's stack would allow. Every parent
  // is a prefix of the path, so a length stands for it.
  const std::string full = normalise(path);
  std::vector<std::size_t> missing{full.size()};
  for (;;) {
    const std::string innermost = full.substr(0, missing.back());
    auto found = entries::find(innermost);
    if (!found) return Err(std::move(found).error());
    if (found->first) break;
    if (!recursive) return Err(Error::entry_not_found(innermost));
    auto parent = parent_path(innermost);
    if (!parent) return Err(Error::entry_not_found(innermost));
    missing.push_back(normalise(*parent).size());
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    const std::string trimmed = full.substr(0, *level);
    auto found = entries::find(trimmed);
    if (!found) return Err(std::move(found).error());
    if (!found->first) return Err(Error::entry_not_found(trimmed));
    if (found->second) return Err(Error::directory_exists(trimmed));
    auto name = get_file_name(trimmed);
    if (!name) return Err(std::move(name).error());
    auto made = entries::create_dir(found->first->id, std::move(*name));
    if (!made) return Err(std::move(made).error());
  }
  return Unit{};
}

Result<Unit> cp(std::string_view source, std::string_view dest) {
  auto r = relocation(source, dest);
  if (!r) return Err(std::move(r).error());
  return entries::copy(r->parent.id, r->entry);
}

Result<Unit> mv(std::string_view source, std::string_view dest) {
  auto r = relocation(source, dest);
  if (!r) return Err(std::move(r).error());
  return entries::move_(r->parent.id, r->entry);
}

Result<Unit> rm(std::string_view path) {
  auto entry = entries::get(path);
  if (!entry) return Err(std::move(entry).error());
  return entries::remove(*entry);
}

Result<std::uint64_t> get_eid(std::string_view path) {
  auto entry = entries::get(path);
  if (!entry) return Err(std::move(entry).error());
  return entry->id;
}

}  // namespace zarnu_protocol::client::files
