/*
 * Converts request targets to tree paths and tree paths to hrefs, keeping no state between calls.
 * Decoding takes two passes: escapes are resolved byte by byte, then the decoded text is split at
 * slashes and rejoined, so "%2e%2e" is refused just like "..". Encoding a decoded path and
 * decoding the result gives the same path again.
 */
#include "webdav/src/dav/paths.h"

#include "common/src/utf8.h"

namespace zarnu_webdav::dav {
namespace {

using zarnu_common::Err;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

DavPath DavPath::parent() const {
  const auto slash = path.rfind('/');
  // "/a" has its last slash at 0 and yields the root; "/a/b" yields "/a".
  if (slash == 0 || slash == std::string::npos) return DavPath{};
  return DavPath{path.substr(0, slash), true};
}

bool DavPath::contains(const DavPath& other) const {
  // The root already ends in its slash, so the separator test below would fail for "/a".
  if (is_root()) return !other.is_root();
  // The size test comes first so that the separator index exists; the separator keeps "/a" from
  // containing "/ab".
  return other.path.size() > path.size() && other.path.compare(0, path.size(), path) == 0 &&
         other.path[path.size()] == '/';
}

zarnu_common::Result<DavPath, PathError> decode_path(std::string_view target) {
  if (target.find('#') != std::string_view::npos) return Err(PathError::Fragment);
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() != '/') return Err(PathError::NotAbsolute);
  std::string decoded;
  decoded.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      if (target[i] == '\0') return Err(PathError::Nul);
      decoded += target[i];
      continue;
    }
    // Both digits must lie inside the target: "/%4" has size 3 and fails at i = 1, while "/%41"
    // passes.
    if (i + 2 >= target.size()) return Err(PathError::BadEscape);
    const int high = hex_value(target[i + 1]);
    const int low = hex_value(target[i + 2]);
    if (high < 0 || low < 0) return Err(PathError::BadEscape);
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return Err(PathError::Nul);
    if (byte == '/') return Err(PathError::EncodedSlash);
    decoded += byte;
    i += 2;
  }
  // Checked on the whole text, since one character may span several escapes, as in "%C3%A9".
  if (!zarnu_common::utf8::valid(decoded)) return Err(PathError::NotUtf8);
  std::string joined;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    if (name == "." || name == "..") return Err(PathError::DotName);
    joined += '/';
    joined += name;
  }
  DavPath out;
  // When no name is left, as for "/" or "//", the default root stands, with no trailing slash
  // noted.
  if (!joined.empty()) {
    out.path = std::move(joined);
    out.trailing_slash = decoded.back() == '/';
  }
  return out;
}

std::string encode_href(const DavPath& path, bool collection) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.path.size() + 1);
  for (const char ch : path.path) {
    // A plain char may be negative above 127, and the shift below would then index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (collection && !path.is_root()) out += '/';
  return out;
}

}  // namespace zarnu_webdav::dav
