/*
 * Works out where a joined share would be mounted, by reading the parent directory's children and
 * choosing a name none of them has. The result is an unsaved entry that reserves nothing, so a
 * caller that waits between asking and saving has to ask again.
 */
#include "protocol/src/client/commands/pass/mount.h"

#include <set>

#include "protocol/src/client/files/entries.h"

namespace zarnu_protocol::client::commands::pass {

std::string mount_base_name(std::string_view share_name) {
  // An unusable name is replaced as a whole, not cleaned up: "a/b" becomes "share", not "ab".
  const bool unreachable = share_name.empty() || share_name == "." || share_name == ".." ||
                           share_name.find('/') != std::string_view::npos ||
                           share_name.find('\0') != std::string_view::npos;
  return unreachable ? std::string("share") : std::string(share_name);
}

files::Result<data::Entry> mount_entry(const std::optional<std::string>& path, std::string_view share_name) {
  const std::string parent_path = path.value_or("/");
  auto parent = files::entries::get(parent_path);
  if (!parent.ok()) return zarnu_common::Err(std::move(parent).error());
  if (parent->kind == data::EntryKind::File) return zarnu_common::Err(files::Error::not_a_directory(parent_path));

  auto children = data::entry::select_by_parent(parent->id);
  if (!children.ok()) return zarnu_common::Err(files::Error(std::move(children).error()));
  std::set<std::string, std::less<>> taken;
  for (const auto& child : *children) taken.insert(child.name);

  const auto base = mount_base_name(share_name);
  auto name = base;
  // With "docs" and "docs (2)" taken, counter 2 gives a taken name and counter 3 yields "docs
  // (3)". The suffix is added to base each time, so suffixes do not pile up.
  for (std::uint64_t counter = 2; taken.contains(name); ++counter) {
    name = base + " (" + std::to_string(counter) + ")";
  }
  return data::Entry::make(parent->id, std::move(name), data::EntryKind::Dir);
}

}  // namespace zarnu_protocol::client::commands::pass
