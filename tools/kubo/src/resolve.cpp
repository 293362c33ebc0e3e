/*
 * Follows name records until a user's path leads to content. resolve_content parses the argument,
 * sends an IPNS path through resolve_name, parses the result again and lets UnixfsReader::walk
 * descend to the final CID. resolve_name looks up one record per pass and carries the rest of the
 * path along, so the segments after a name survive each hop.
 */
#include "tools/kubo/src/resolve.h"

#include "tools/kubo/src/errors.h"
#include "tools/kubo/src/node.h"
#include "tools/kubo/src/unixfs_reader.h"

namespace zarnu_kubo {

namespace {

// Deeper chains of names than this are refused, as Kubo refuses them.
constexpr int kMaxRecursion = 32;

const char* const kCannotResolve = "could not resolve name";

}  // namespace

std::optional<libp2p::PeerId> parse_ipns_name(std::string_view text) {
  if (text.rfind("/ipns/", 0) == 0) text.remove_prefix(6);
  // Checked after the prefix is gone, so a name with a path behind it, such as "/ipns/k51x/a", is
  // refused.
  if (text.empty() || text.find('/') != std::string_view::npos) return std::nullopt;
  auto id = libp2p::PeerId::parse(text);
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::string resolve_name(Node& node, std::string_view input, bool recursive) {
  std::string path(input);
  if (path.rfind("ipns://", 0) == 0) path = "/ipns/" + path.substr(7);
  if (path.rfind("/ipns/", 0) != 0) {
    if (path.rfind("/ipfs/", 0) == 0) throw CommandError("\"" + std::string(input) + "\" is not an IPNS name");
    path = "/ipns/" + path;
  }
  for (int depth = 0;; ++depth) {
    // The check comes before the lookup, so 32 records may be followed; if the path is still a
    // name after that, it fails. This also ends a cycle of names.
    if (depth == kMaxRecursion) throw CommandError(std::string(kCannotResolve) + " (recursion limit exceeded)");
    const auto slash = path.find('/', 6);
    const std::string name = path.substr(6, slash == std::string::npos ? std::string::npos : slash - 6);
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    auto id = parse_ipns_name(name);
    if (!id) throw CommandError(kCannotResolve);
    auto record = node.names().lookup(*id);
    if (!record) throw CommandError(kCannotResolve);
    std::string value = record->value;
    // The value "/ipfs/X/" and the rest "/a" give "/ipfs/X/a"; stripping first avoids a double
    // slash.
    if (!rest.empty()) {
      while (!value.empty() && value.back() == '/') value.pop_back();
      value += rest;
    }
    path = std::move(value);
    if (!recursive || path.rfind("/ipns/", 0) != 0) return path;
  }
}

libp2p::Cid resolve_content(Node& node, std::string_view arg) {
  auto parsed = parse_content_path(arg);
  if (!parsed) throw CommandError(parsed.error());
  ContentPath path = std::move(*parsed);
  if (path.ns == ContentPath::Namespace::Ipns) {
    const std::string target = resolve_name(node, path.text(), true);
    auto resolved = parse_content_path(target);
    if (!resolved) throw CommandError(resolved.error());
    if (resolved->ns != ContentPath::Namespace::Ipfs) throw CommandError(kCannotResolve);
    path = std::move(*resolved);
  }
  auto root = libp2p::Cid::parse(path.root);
  if (!root) throw CommandError("invalid path \"" + std::string(arg) + "\": invalid cid: " + root.error().message());
  return UnixfsReader(node.blocks()).walk(*root, path.rest);
}

}  // namespace zarnu_kubo
