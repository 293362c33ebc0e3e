// Client: the client role of the node. It holds the IPFS handle, the files
// handle (`Files`) and the map of live shares, and registers the client's
// commands. Clones share all three; the command objects that need the
// client's state hold clones.
//
// The map of live shares stays empty until a command loads a share. Its
// asynchronous readers-writer lock is held only to look an item up, to
// insert or evict one: never across a wait for IPFS or a keeper, so a share
// whose keeper is slow or away holds up no command of another share.
// Commands hold an item by its shared pointer across their exchanges.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/async_lock.h"
#include "common/src/commands.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/client/commands/share/outputs.h"
#include "protocol/src/client/connection/connection.h"
#include "protocol/src/client/data/identity.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/error.h"
#include "protocol/src/client/files/files.h"
#include "protocol/src/client/messages/messages.h"
#include "protocol/src/client/share_item.h"
#include "protocol/src/helper/clock.h"
#include "protocol/src/keeper/handler/share_create/share_create.h"
#include "protocol/src/keeper/identity/identity.h"
#include "protocol/src/p2p/messages.h"
#include "protocol/src/types/keys.h"

namespace zarnu_protocol::client {

namespace state {

// Live shares by share id.
struct Shares {
  zarnu_common::AsyncRwLock lock;
  std::map<std::array<std::uint8_t, 32>, std::shared_ptr<ShareItem>> items;
  // The loads under way, one turn per share: a second load of a share
  // waits for the first and then finds its item. Gone once nobody waits.
  std::map<std::array<std::uint8_t, 32>, std::shared_ptr<zarnu_common::AsyncMutex>> loads;
};

}  // namespace state

class Client {
 public:
  using Key32 = std::array<std::uint8_t, 32>;
  // Makes the request of a command from the share's state and the
  // permissions built from it; may refuse with the command's own error.
  using BuildRequest = std::function<Result<p2p::Request>(const ShareState&, p2p::Request::Permissions)>;

  // How long Kubo may take for each of the resolve and the cat of a
  // keeper's identity record.
  static constexpr std::chrono::seconds kIdentityLookupTimeout{60};

  // A client over the handle: new files handle with an empty open-file
  // table, no live share. Share connections open with `connections`;
  // credentials are received on the redemption day of `clock`.
  explicit Client(zarnu_ipfs::Ipfs ipfs, connection::Settings connections = {}, helper::Clock clock = {});

  const zarnu_ipfs::Ipfs& ipfs() const { return ipfs_; }
  const files::Files& files() const { return files_; }
  const std::shared_ptr<state::Shares>& shares() const { return shares_; }

  // Registers the client's commands, each made and registered before the
  // next: files_add, files_get, files_cp, files_ls, files_mkdir, files_mv,
  // files_rm, files_stat, files_diff, files_pull, files_push, files_version_ls, share_ls, invite_create,
  // pass_accept, pass_create, pass_join, pass_ls, pass_pending, pass_reject.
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

  // --- Loaded shares (share_loading.cpp) ---

  // The keeper's identity record under the IPNS name `name`: resolved and
  // fetched anew by every call, each with Kubo's timeout
  // (kIdentityLookupTimeout). Logs "Keeper - cid: " NAME "   addr: " ADDR
  // "   id: " ID for a record that decodes. "[E20003] ..." without a node,
  // the IPFS error "[E20004] ..." of a failed resolve or cat (Kubo's own
  // text after its timeout), E30004 for bytes that are no record.
  boost::asio::awaitable<Result<keeper::identity::Identity>> get_identity(std::string name) const;

  // Makes the share live: at once when it is; otherwise reads its
  // client_share row (E30001 without one), logs "Load - share: " and the
  // Base58 share id, reads its first client_identity row (E30001 without
  // one), builds the item (create_share_item), runs the credential step and
  // inserts the item. A failure inserts nothing, and the item's connections
  // close with it; the next load starts anew. Loads of one share take
  // turns; loads of different shares run side by side.
  boost::asio::awaitable<Result<zarnu_common::Unit>> load_share(Key32 sid) const;

  // The item of a share: the keeper's record (get_identity), its public
  // parameters (E30012), the group parameters and ACI, then the member
  // connection under `user` and the anonymous one under a fresh key, opened
  // in that order (the connection's error unchanged). No presentation yet.
  boost::asio::awaitable<Result<std::shared_ptr<ShareItem>>> create_share_item(data::Share share,
                                                                               data::identity::Identity identity) const;

  // The permissions of a request: the group public parameters and the
  // presentation in their byte forms, the same bytes for every request of
  // one state. E30009 before the credential step.
  static Result<p2p::Request::Permissions> create_permissions(const ShareState& state);

  // The one way a command asks a share's keeper: loads the share, builds
  // the permissions under the ShareState read lock, lets `build` make the
  // request (under that lock too), sends it on the anonymous connection and
  // returns the keeper's response; an Error {desc} response becomes the
  // client error with desc unchanged, and any other kind comes back as it
  // is (the caller checks it is the one it asked for: E30006). A load's
  // error, `build`'s error and a connection error are returned. The keeper did not act on a request answered "[E32206]
  // verification failure" (a presentation too old for its day, or keys of
  // an earlier keeper process) or "Failed to dial the requested peer" (a
  // keeper restarted under a new peer id): then the item is evicted, the
  // share loaded anew and the request built (`build` runs again) and sent
  // once more, and that answer is final. A timeout or a closed connection is returned as it
  // is, since the keeper may have acted on the request.
  boost::asio::awaitable<Result<p2p::Response>> send_share_request(Key32 sid, BuildRequest build) const;
  // The same, for an answer of kind `expected`: another kind is E30006.
  boost::asio::awaitable<Result<p2p::Response>> send_share_request(Key32 sid, BuildRequest build,
                                                                   p2p::Response::ContentCase expected) const;

  // --- Passes (pass_content.cpp) ---

  // A pass's content sealed under the group parameters of the invite master
  // key with fresh randomness, so that only holders of that key read it
  // (blob encryption of the group-credential scheme); cannot fail.
  static std::vector<std::uint8_t> encrypt_pass_content(const types::InviteMasterKey& key,
                                                        const messages::PassContent& content);
  // A member opens a pass: the sealed invite key under the share's group
  // secret parameters, then the content under that key's parameters.
  // E30011 when either does not open, E30012 for an opened key under 32
  // bytes, E30004 for content that is no PassContent.
  static Result<messages::PassContent> decrypt_pass_content(const groupcred::GroupSecretParams& share,
                                                            std::span<const std::uint8_t> sealed_key,
                                                            std::span<const std::uint8_t> sealed_content);
  // How this client's connections open: pass_create and pass_join open one
  // of their own to the keeper named in a pass.
  const connection::Settings& connection_settings() const { return *connections_; }

 private:
  // The live item of `sid`, loaded first when there is none.
  boost::asio::awaitable<Result<std::shared_ptr<ShareItem>>> load_item(const Key32& sid) const;
  boost::asio::awaitable<std::shared_ptr<ShareItem>> find_item(const Key32& sid) const;
  // Reads the rows and builds, credits and returns a new item.
  boost::asio::awaitable<Result<std::shared_ptr<ShareItem>>> load_anew(const Key32& sid) const;
  // Drops `item` from the map unless another has taken its place.
  boost::asio::awaitable<void> evict(const Key32& sid, const std::shared_ptr<ShareItem>& item) const;

  zarnu_ipfs::Ipfs ipfs_;
  files::Files files_;
  std::shared_ptr<state::Shares> shares_;
  std::shared_ptr<const connection::Settings> connections_;
  helper::Clock clock_;
};

}  // namespace zarnu_protocol::client
