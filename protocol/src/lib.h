// The protocol part of the node: the keeper role and the client role over
// one IPFS handle and one database file "data". ProtocolBuilder makes it
// once at start-up, after the IPFS handle and before the daemon; it then
// lives until the process ends. Clones share every handle.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "common/src/commands.h"
#include "common/src/config.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/client/client.h"
#include "protocol/src/keeper/keeper.h"

namespace zarnu_protocol {

class Protocol {
 public:
  Protocol(keeper::Keeper keeper, client::Client client) : keeper_(std::move(keeper)), client_(std::move(client)) {}

  // A clone of the client's files handle, sharing its open-file table.
  client::files::Files files() const { return client_.files(); }
  const keeper::Keeper& keeper() const { return keeper_; }
  const client::Client& client() const { return client_; }

  // Registers the protocol's commands with the daemon's registry: the
  // keeper's (keeper_start, keeper_stop, keeper_status), then the
  // client's, then share_create.
  boost::asio::awaitable<void> register_commands(const zarnu_common::commands::Commands& commands) const;

 private:
  keeper::Keeper keeper_;
  client::Client client_;
};

class ProtocolBuilder {
 public:
  // Keeps only the keeper port; a second call replaces it.
  ProtocolBuilder config(zarnu_common::config::Config config) && {
    keeper_port_ = config.protocol.keeper_port;
    return std::move(*this);
  }
  ProtocolBuilder ipfs(zarnu_ipfs::Ipfs ipfs) && {
    ipfs_ = std::move(ipfs);
    return std::move(*this);
  }

  // Gives "data" the keeper tables, then the client tables (those missing;
  // rows already there stay) and assembles the protocol part: the keeper's
  // handler over a clone of the IPFS handle (with fresh credential server
  // keys), the keeper (stopped, at the keeper port), then the client.
  // Without its tables no command could work, so a database that cannot be
  // opened or given them ends the process with status 101 and the store's
  // text on standard error ("[E32200] " or "[E30000] " before it); so does
  // a builder without keeper port or IPFS handle.
  Protocol build() &&;

 private:
  std::optional<std::uint16_t> keeper_port_;
  std::optional<zarnu_ipfs::Ipfs> ipfs_;
};

}  // namespace zarnu_protocol
