/*
 * Works on tree paths as lists of names between slashes, without touching the store. One part
 * matches a requested path against share roots, another builds the path a change carries, and a
 * third takes such a path apart and joins its tail to the receiver's root. The views in these
 * lists point into the caller's strings, so they are used up before each function returns.
 */
#include "protocol/src/client/commands/files/sync/change_paths.h"

#include <algorithm>
#include <vector>

namespace zarnu_protocol::client::commands::files::sync {
namespace {

using zarnu_common::Err;

// Every piece between "/", empty ones included.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto end = path.find('/', start);
    // "a//b" gives "a", "" and "b", and an empty path gives one empty piece, so the list is not
    // empty.
    out.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::vector<std::string_view> names(std::string_view path) {
  auto all = pieces(path);
  std::erase_if(all, [](std::string_view piece) { return piece.empty(); });
  return all;
}

}  // namespace

bool selects(std::string_view requested, std::string_view root_path) {
  const auto wanted = names(requested);
  const auto root = names(root_path);
  // The size check comes first because this form of std::equal would read past the end of a
  // shorter root.
  return wanted.size() <= root.size() && std::equal(wanted.begin(), wanted.end(), root.begin());
}

std::string change_path(std::string_view root_name, std::string_view below) {
  std::string path = "/";
  path += root_name;
  if (!below.empty()) {
    path += '/';
    path += below;
  }
  return path;
}

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::NotAbsolute: return "path without leading \"/\"";
    case Refusal::DotName: return "path with a \".\" or \"..\" name";
    case Refusal::OntoDirectory: return "path onto a directory";
    case Refusal::BelowFile: return "path below a file";
  }
  return "path refused";
}

zarnu_common::Result<std::string, Refusal> change_target(std::string_view change_path, std::string_view root_path,
                                                         bool root_is_file) {
  if (!change_path.starts_with('/')) return Err(Refusal::NotAbsolute);
  // Just one slash is cut and empty pieces are kept for now: "//a.jpg" gives "" and "a.jpg", where
  // "" is the author's unnamed root. Filtering earlier would make a.jpg the piece that is dropped.
  auto all = pieces(change_path.substr(1));
  if (std::any_of(all.begin(), all.end(), [](std::string_view piece) { return piece == "." || piece == ".."; })) {
    return Err(Refusal::DotName);
  }
  // The first piece is the author's name for its root, which says nothing
  // about where the share lies here.
  all.erase(all.begin());
  std::erase_if(all, [](std::string_view piece) { return piece.empty(); });
  if (root_is_file) {
    // "/a.txt" and "/docs/a.txt" both land on the file root, "/docs/x/a.txt" is refused.
    if (all.size() > 1) return Err(Refusal::BelowFile);
    return std::string(root_path);
  }
  if (all.empty()) return Err(Refusal::OntoDirectory);
  // A root of "/" starts as nothing, so the loop yields "/a.jpg" and not "//a.jpg".
  std::string target(root_path == "/" ? std::string_view() : root_path);
  for (auto name : all) {
    target += '/';
    target += name;
  }
  return target;
}

std::uint64_t next_sync_time(std::uint64_t old, std::uint64_t start) {
  // The zero case keeps the unsigned subtraction from wrapping to a huge time. An old time of 50
  // and a start of 100 give 99; an old time of 120 stays.
  return std::max(old, start == 0 ? 0 : start - 1);
}

}  // namespace zarnu_protocol::client::commands::files::sync
