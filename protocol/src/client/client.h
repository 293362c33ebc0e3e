// Client: the client role of the node. It holds the IPFS handle, the files
// handle (`Files`) and the map of live shares, and registers the client's
// commands. Clones share all three; the command objects that need the
// client's state hold clones.
//
// The map of live shares stays empty until a command loads a share; it
// lives behind an asynchronous readers-writer lock so that loading a share
// (write) and the keeper round trips of commands (read) can overlap safely.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>

#include "common/src/async_lock.h"
#include "common/src/commands.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/client/files/files.h"

namespace zarnu_protocol::client {

// One loaded share: its keeper, credentials and connections.
struct ShareItem;

namespace state {

// Live shares by share id.
struct Shares {
  zarnu_common::AsyncRwLock lock;
  std::map<std::array<std::uint8_t, 32>, std::shared_ptr<ShareItem>> items;
};

}  // namespace state

class Client {
 public:
  // A client over the handle: new files handle with an empty open-file
  // table, no live share.
  explicit Client(zarnu_ipfs::Ipfs ipfs);

  const zarnu_ipfs::Ipfs& ipfs() const { return ipfs_; }
  const files::Files& files() const { return files_; }
  const std::shared_ptr<state::Shares>& shares() const { return shares_; }

  // Registers the client's commands, each made and registered before the
  // next: files_add, files_get, files_cp, files_ls, files_mkdir, files_mv,
  // files_rm, files_stat, files_diff, files_version_ls, share_ls.
  boost::asio::awaitable<void> register_commands(const zarnu_common::commands::Commands& commands) const;

 private:
  zarnu_ipfs::Ipfs ipfs_;
  files::Files files_;
  std::shared_ptr<state::Shares> shares_;
};

}  // namespace zarnu_protocol::client
