#include "protocol/src/client/commands/pass/join.h"

#include "common/src/console.h"
#include "common/src/params.h"
#include "libp2p/src/base58.h"
#include "libp2p/src/bytes.h"
#include "protocol/src/client/commands/pass/mount.h"
#include "protocol/src/client/commands/pass/newcomer.h"
#include "protocol/src/client/commands/pass/outputs.h"
#include "protocol/src/client/commands/pass/verdict.h"
#include "protocol/src/client/data/identity.h"
#include "protocol/src/client/data/pass.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/helper/helper.h"
#include "protocol/src/client/sender_keys/distribution.h"

namespace zarnu_protocol::client::commands::pass::join {
namespace {

using zarnu_common::Err;

// The share, stored: every row but the last refers to nothing yet, so a
// failure on the way leaves the share unknown and the join repeatable.
boost::asio::awaitable<Result<share::ShareInfo>> store_share(const data::pass::Pass& pass,
                                                             const messages::Verdict& verdict,
                                                             types::ShareMasterKey master,
                                                             const std::optional<std::string>& path) {
  const auto params = master.derive_params();
  const auto& sid = params.group_id();
  if (auto held = data::share::select(sid); !held.ok()) {
    co_return Err(error::Error(std::move(held).error()));
  } else if (held->has_value()) {
    auto root = client::files::entries::get_path((*held)->eid);
    co_return Err(error::Error::share_exists(root.ok() ? *root : std::string()));
  }

  if (auto stored = data::identity::insert(data::identity::Identity::make(sid, pass.identity)); !stored.ok()) {
    co_return Err(error::Error(std::move(stored).error()));
  }
  if (auto stored = co_await distribution::store(verdict.first_distr()); !stored.ok()) {
    co_return Err(std::move(stored).error());
  }
  // The name is taken again: the tree may have changed during the exchange.
  auto mount = mount_entry(path, pass.share_name);
  if (!mount.ok()) co_return Err(error::Error(std::move(mount).error()));
  auto saved = client::files::entries::save_inner(std::move(*mount));
  if (!saved.ok()) co_return Err(error::Error(std::move(saved).error()));
  const auto& directory = saved->first;
  auto row =
      data::share::Share::make(sid, std::move(master), pass.user, verdict.first_distr(), pass.my_distr, directory.id);
  if (auto stored = data::share::insert(row); !stored.ok()) {
    // The directory would stay behind as a mount of nothing.
    (void)client::files::entries::remove(directory);
    co_return Err(error::Error(std::move(stored).error()));
  }
  auto mounted = client::files::entries::get_path(directory.id);
  if (!mounted.ok()) co_return Err(error::Error(std::move(mounted).error()));
  co_return share::ShareInfo{libp2p::base58::encode(sid), std::move(*mounted)};
}

}  // namespace

boost::asio::awaitable<CommandResult> Join::execute(const Param* param) const {
  const auto* p = param_as<zarnu_common::params::PassJoin>(param);
  if (p == nullptr) co_return Err(zarnu_common::commands::Error::unexpected_param());
  auto pid = helper::base58_to_bytes(p->pid);
  if (!pid.ok()) co_return Err(failure(pid.error()));
  auto found = data::pass::select(*pid);
  if (!found.ok()) co_return Err(failure(error::Error(std::move(found).error())));
  if (!found->has_value()) co_return Err(failure(error::Error::data_inconsistency()));
  const auto& pass = **found;
  // A path that names no directory fails before any exchange.
  if (auto mount = mount_entry(p->path, pass.share_name); !mount.ok()) {
    co_return Err(failure(error::Error(std::move(mount).error())));
  }

  p2p::Request request;
  request.mutable_pass_join()->set_pid(std::string(pid->begin(), pid->end()));
  // Under an identity of its own: neither the pass's member secret nor any
  // stored key.
  auto response = co_await ask_as_newcomer(client_, pass.identity, std::move(request), p2p::Response::kPassJoin);
  if (!response.ok()) co_return Err(failure(response.error()));

  zarnu_common::console::log(zarnu_common::console::Tag::Client, "Handling a response PassJoin");
  const auto& sealed = response->pass_join().verdict();
  // Not accepted yet: nothing is written, and the join can be repeated.
  if (sealed.empty()) co_return Err(failure(error::Error::data_inconsistency()));
  auto verdict = decrypt_verdict(pass.key, libp2p::as_bytes(sealed));
  if (!verdict.ok()) co_return Err(failure(verdict.error()));
  auto master = types::ShareMasterKey::deserialize(libp2p::as_bytes(verdict->master()));
  if (!master.ok()) co_return Err(failure(error::Error(master.error())));
  auto info = co_await store_share(pass, *verdict, std::move(*master), p->path);
  if (!info.ok()) co_return Err(failure(info.error()));
  co_return std::make_unique<PassJoinOutput>(std::move(*info));
}

}  // namespace zarnu_protocol::client::commands::pass::join
