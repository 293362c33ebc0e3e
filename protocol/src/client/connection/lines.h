// The console lines of a keeper connection, all with the tag "Client".
// Callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::client::connection {

// Peer ids as the lines of both roles show them.
using ::zarnu_protocol::helper::exchange_text;
using ::zarnu_protocol::helper::short_id;

// An ordinary line: tag and bar bold purple, message plain.
void log_line(std::string_view message);
// An alarm line: tag, bar and message bold dark red.
void alarm_line(std::string_view message);
// The text of either, for a caller that writes several lines at once.
std::string line_text(std::string_view message, bool alarm);

}  // namespace zarnu_protocol::client::connection
