#include "protocol/src/client/files/paths.h"

#include <vector>

namespace zarnu_protocol::client::files {

std::string normalise(std::string_view path) {
  if (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

Result<std::string> get_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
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
  if (get_file_name(dest)) return dest;
  auto name = get_file_name(source);
  if (!name) return zarnu_common::Err(Error::no_such_file_or_directory(source));
  std::string joined = dest;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  return "/" + joined + *name;
}

}  // namespace zarnu_protocol::client::files
