/*
 * Lists changed files by walking the stored tree from one entry. The command resolves the entry
 * and its path, then `collect` keeps a stack of path and row pairs: a file popped from it becomes
 * an output row, a directory is replaced by its selected children. The first failing lookup or
 * query ends the command, and rows gathered so far are dropped.
 */
#include "protocol/src/client/commands/files/diff.h"

#include <utility>

#include "common/src/params.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/files/entries.h"

namespace zarnu_protocol::client::commands::files::diff {
namespace {

using zarnu_common::Err;
using zarnu_common::Unit;

// Every child directory, removed or not, and every child file that is not
// in step.
constexpr const char* kSelectChanged =
    "SELECT id, parent, name, crtime, mtime, rtime, kind, size, status FROM client_entry "
    "WHERE parent = ? AND (kind == ? OR status != ?)";

// The switch names each status without a default; the return after it answers for a value outside
// those four.
std::string letter(data::EntryStatus status) {
  switch (status) {
    case data::EntryStatus::Sync: return "S";
    case data::EntryStatus::Add: return "A";
    case data::EntryStatus::Del: return "D";
    case data::EntryStatus::Mod: return "M";
  }
  return "S";
}

// The root already ends in a slash, so it gets no second one: "/" and "a" give "/a", while "/a"
// and "b" give "/a/b".
std::string child_path(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

}  // namespace

boost::asio::awaitable<CommandResult> Diff::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::FilesDiff>(param);
  if (p == nullptr) co_return Err(zarnu_common::commands::Error::unexpected_param());
  auto entry = client::files::entries::get(p->path);
  if (!entry) co_return Err(failure(std::move(entry).error()));
  // The walk starts from the path looked up by the entry's id, not from the text the caller typed.
  auto path = client::files::entries::get_path(entry->id);
  if (!path) co_return Err(failure(std::move(path).error()));
  std::vector<DiffInfo> list;
  auto collected = collect(list, *path, *entry);
  if (!collected) co_return Err(failure(collected.error()));
  co_return std::make_unique<FilesDiffOutput>(std::move(list));
}

Result<Unit> Diff::collect(std::vector<DiffInfo>& list, const std::string& path, const data::Entry& entry) {
  // Depth first with a stack of our own: a tree may be deeper than the
  // thread's stack would allow recursion.
  std::vector<std::pair<std::string, data::Entry>> pending;
  pending.emplace_back(path, entry);
  while (!pending.empty()) {
    // Both halves are moved out before `pop_back` destroys the element; a reference would also
    // dangle once the pushes below regrow the vector.
    const std::string at = std::move(pending.back().first);
    const data::Entry current = std::move(pending.back().second);
    pending.pop_back();
    // Only files produce rows. The status filter sits in the child query, so a starting file that
    // is in step is still listed, as "S".
    if (current.kind == data::EntryKind::File) {
      list.push_back(DiffInfo{letter(current.status), at});
      continue;
    }
    auto children = data::run<std::vector<data::Entry>>([&](zarnu_common::sqlite::Connection& c) {
      return c.query_all(
          kSelectChanged,
          {current.id, data::entry::number(data::EntryKind::Dir), data::entry::number(data::EntryStatus::Sync)},
          data::entry::read_row);
    });
    if (!children) return Err(error::Error(std::move(children).error()));
    // Reversed onto the stack, so they come off in the store's order.
    for (auto child = children->rbegin(); child != children->rend(); ++child) {
      // With children a and b, b is pushed first and a is popped first, so everything below a is
      // listed before b.
      pending.emplace_back(child_path(at, child->name), std::move(*child));
    }
  }
  return Unit{};
}

}  // namespace zarnu_protocol::client::commands::files::diff
