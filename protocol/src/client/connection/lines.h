// The console lines of a keeper connection, all with the tag "Client".
// Callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "libp2p/src/peer_id.h"

namespace zarnu_protocol::client::connection {

// "..." and the Base58 text of `peer` from its 45th character on: the last
// 8 characters of an ed25519 peer id, "..." alone for an id of 44
// characters or fewer.
std::string short_id(const libp2p::PeerId& peer);

// "<short from> -> <short to>", the direction of one exchange.
std::string exchange_text(const libp2p::PeerId& from, const libp2p::PeerId& to);

// An ordinary line: tag and bar bold purple, message plain.
void log_line(std::string_view message);
// An alarm line: tag, bar and message bold dark red.
void alarm_line(std::string_view message);

}  // namespace zarnu_protocol::client::connection
