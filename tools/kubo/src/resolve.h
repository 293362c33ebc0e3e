// From the paths users give to content: IPNS names in all their text
// forms ("k51…", "12D3KooW…", "/ipns/…") resolved through the node's name
// records, and content paths resolved to the CID they end at. Failures are
// CommandError with Kubo's texts. Callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libp2p/src/cid.h"
#include "libp2p/src/peer_id.h"

namespace zarnu_kubo {

class Node;

// The peer id an IPNS name text denotes ("/ipns/" prefix allowed).
std::optional<libp2p::PeerId> parse_ipns_name(std::string_view text);

// The path a name points to; with `recursive`, followed until it is an
// /ipfs/ path. Any rest of the input path is appended.
std::string resolve_name(Node& node, std::string_view name, bool recursive);

// The CID at the end of a content path (bare CID, /ipfs/…, /ipns/…).
libp2p::Cid resolve_content(Node& node, std::string_view path);

}  // namespace zarnu_kubo
