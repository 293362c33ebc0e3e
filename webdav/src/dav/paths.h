// Request paths and hrefs. One decoder turns the path of a request target
// and of a Destination into a tree path; one encoder turns tree paths back
// into hrefs. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/src/result.h"

namespace zarnu_webdav::dav {

// A tree path as a request names it: "/" or "/a/b" (names joined by "/",
// empty pieces dropped), and whether the request wrote a trailing "/".
struct DavPath {
  std::string path = "/";
  bool trailing_slash = false;

  bool is_root() const { return path == "/"; }
  // The path without its last name; the root for a child of the root and
  // for the root itself.
  DavPath parent() const;
  // Whether `other` lies below this path (not at it).
  bool contains(const DavPath& other) const;
  bool operator==(const DavPath& other) const { return path == other.path; }
};

// Why a path names nothing.
enum class PathError {
  NotAbsolute,   // not beginning with "/"
  Fragment,      // a raw "#": fragments are never sent
  BadEscape,     // "%" not followed by two hexadecimal digits
  Nul,           // "%00", or a NUL byte as it is
  EncodedSlash,  // "%2F" would split a name in two
  DotName,       // a "." or ".." name: the tree has none
  NotUtf8,       // decoded bytes that are not UTF-8
};

// Decodes the path of an origin-form target ("/a%20b/c?query"): the query
// is dropped, each "%" and two hexadecimal digits become that byte, "+"
// stays "+", and the result must be UTF-8 without NUL, "." or "..".
zarnu_common::Result<DavPath, PathError> decode_path(std::string_view target);

// The href of a tree path: its UTF-8 bytes with every byte outside
// A-Z a-z 0-9 - . _ ~ / percent-encoded (upper-case hexadecimal), and a
// trailing "/" for a collection other than the root.
std::string encode_href(const DavPath& path, bool collection);

}  // namespace zarnu_webdav::dav
