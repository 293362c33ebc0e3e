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
#include <string>
#include <string_view>
#include <utility>

#include "common/src/async_lock.h"
#include "common/src/commands.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/client/commands/share/outputs.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/error.h"
#include "protocol/src/client/files/files.h"
#include "protocol/src/keeper/handler/share_create/share_create.h"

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

  // Share creation, client side (protocol/src/client/share_create/).
  // `create_share_request`: the entry at `path` must not be a share's
  // root yet (E30007 quoting the path as given); makes the new share's
  // keys, the creator's member secret and sender key, and returns what the
  // keeper is asked with and the client_share row to store. Writes
  // nothing. `handle_share_response`: stores the share under the keeper's
  // identity name `cid`: client_identity, the creator's own sender key,
  // then client_share, so that until the last write nothing refers to what
  // is written and a failed creation can simply be retried.
  boost::asio::awaitable<Result<std::pair<keeper::handler::ShareCreateRequest, data::Share>>> create_share_request(
      std::string_view path) const;
  boost::asio::awaitable<Result<commands::share::ShareInfo>> handle_share_response(data::Share share,
                                                                                   std::string cid) const;

 private:
  zarnu_ipfs::Ipfs ipfs_;
  files::Files files_;
  std::shared_ptr<state::Shares> shares_;
};

}  // namespace zarnu_protocol::client
