/*
 * Splits path texts at "/" without touching the file system. add_target ties the helpers together:
 * it checks dest through tree_names and asks get_file_name for the source's name only when dest
 * names the root. The views that tree_names returns point into the caller's text, which must
 * outlive them.
 */
#include "protocol/src/client/files/paths.h"

#include <algorithm>

namespace zarnu_protocol::client::files {

std::string normalise(std::string_view path) {
  if (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

Result<std::vector<std::string_view>> tree_names(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::size_t start = 0; start <= path.size();) {
    // Without a further "/", end becomes path.size(), so start then passes the size and the loop
    // stops: "/a/" gives "", "a" and "", of which "a" is kept.
    const auto end = std::min(path.find('/', start), path.size());
    const auto piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") return zarnu_common::Err(Error::invalid_name(std::string(path)));
    if (!piece.empty()) names.push_back(piece);
    start = end + 1;
  }
  return names;
}

Result<std::string> get_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    // "a/." leaves last at a, but "a/.." sets it to "..", which is refused below instead of
    // falling back to a.
    if (!piece.empty() && (piece != "." || first)) last = piece;
    first = false;
    start = end + 1;
  }
  if (!last || *last == "." || *last == "..") {
    return zarnu_common::Err(Error::no_such_file_or_directory(std::string(path)));
  }
  return std::string(*last);
}

Result<std::string> add_target(const std::string& source, const std::string& dest) {
  auto names = tree_names(dest);
  if (!names) return zarnu_common::Err(std::move(names).error());
  if (!names->empty()) return dest;
  auto name = get_file_name(source);
  if (!name) return zarnu_common::Err(Error::no_such_file_or_directory(source));
  std::string joined = dest;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  return "/" + joined + *name;
}

}  // namespace zarnu_protocol::client::files
