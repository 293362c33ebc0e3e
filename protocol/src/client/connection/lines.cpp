/*
 * Binds the console's output to the Client tag, either writing a line at once or returning its
 * text, coloured by the console's current setting, for a batched write.
 */
#include "protocol/src/client/connection/lines.h"

#include "common/src/console.h"

namespace zarnu_protocol::client::connection {

namespace console = zarnu_common::console;

void log_line(std::string_view message) { console::log(console::Tag::Client, message); }

void alarm_line(std::string_view message) { console::alarm(console::Tag::Client, message); }

std::string line_text(std::string_view message, bool alarm) {
  return console::format_line(console::Tag::Client, message, alarm, console::colours_enabled());
}

}  // namespace zarnu_protocol::client::connection
