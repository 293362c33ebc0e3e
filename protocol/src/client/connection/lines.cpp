#include "protocol/src/client/connection/lines.h"

#include "common/src/console.h"

namespace zarnu_protocol::client::connection {

namespace console = zarnu_common::console;

std::string short_id(const libp2p::PeerId& peer) {
  constexpr std::size_t kFrom = 44;
  const std::string text = peer.to_base58();
  return "..." + (text.size() > kFrom ? text.substr(kFrom) : std::string());
}

std::string exchange_text(const libp2p::PeerId& from, const libp2p::PeerId& to) {
  return short_id(from) + " -> " + short_id(to);
}

void log_line(std::string_view message) { console::log(console::Tag::Client, message); }

void alarm_line(std::string_view message) { console::alarm(console::Tag::Client, message); }

}  // namespace zarnu_protocol::client::connection
