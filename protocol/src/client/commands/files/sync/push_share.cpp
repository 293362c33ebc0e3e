#include "protocol/src/client/commands/files/sync/push_share.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/src/console.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/commands/files/sync/announcement.h"
#include "protocol/src/client/commands/files/sync/change_paths.h"
#include "protocol/src/client/commands/files/sync/collect.h"
#include "protocol/src/client/commands/files/sync/turns.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/sent.h"
#include "protocol/src/client/helper/helper.h"
#include "protocol/src/client/sender_keys/my_distribution.h"

namespace zarnu_protocol::client::commands::files::sync {
namespace {

using zarnu_common::Err;
using zarnu_common::Unit;
namespace console = zarnu_common::console;

messages::Event change_event(const Collected& collected, const groupcred::Aci& aci) {
  messages::Event event;
  auto* change = event.mutable_change();
  const auto& version = collected.version;
  change->set_path(collected.path);
  change->set_vid(version.vid);
  change->set_cid(version.cid);
  change->set_key(std::string(version.key.begin(), version.key.end()));
  change->set_size(version.size);
  change->set_uid(std::string(aci.begin(), aci.end()));
  change->set_timestamp(version.timestamp);
  return event;
}

// Sends one Push and accepts only a Push reply.
boost::asio::awaitable<Result<Unit>> send_push(const SendRequest& send, p2p::Request request) {
  auto reply = co_await send(std::move(request));
  if (!reply) co_return Err(std::move(reply).error());
  if (reply->content_case() != p2p::Response::kPush) co_return Err(error::Error::unexpected_response());
  console::log(console::Tag::Client, "Handling a response Event");
  co_return Unit{};
}

void add_event(p2p::Request& request, std::string sender, const messages::Bytes& content, std::uint64_t action) {
  auto* event = request.mutable_push()->add_events();
  event->set_sender(std::move(sender));
  event->set_content(std::string(content.begin(), content.end()));
  event->set_action(action);
}

// The announcement, then the groups of changes; the first failure stops.
boost::asio::awaitable<Result<Unit>> send_share(const data::Share& share, const std::vector<Collected>& changes,
                                                const SendRequest& send) {
  const auto group = share.master.derive_params();
  auto announced = co_await my_distribution::current_distribution(share.sid);
  if (!announced) co_return Err(std::move(announced).error());
  p2p::Request announcement;
  add_event(announcement, announced->sender(), seal_announcement(group, *announced), kAnnouncementAction);
  if (auto sent = co_await send_push(send, std::move(announcement)); !sent) co_return sent;

  const auto aci = helper::aci_from_secret(share.user);
  for (std::size_t begin = 0; begin < changes.size(); begin += kGroupSize) {
    std::vector<messages::Bytes> plaintexts;
    for (std::size_t i = begin; i < std::min(begin + kGroupSize, changes.size()); ++i) {
      plaintexts.push_back(messages::encode(change_event(changes[i], aci)));
    }
    // One job for the group: the chain is stored once, past all of it.
    auto encrypted = co_await my_distribution::encrypt_all(share.sid, std::move(plaintexts));
    if (!encrypted) co_return Err(std::move(encrypted).error());
    p2p::Request request;
    for (auto& event : *encrypted) add_event(request, std::move(event.sender), event.ciphertext, kChangeAction);
    if (auto sent = co_await send_push(send, std::move(request)); !sent) co_return sent;
  }
  co_return Unit{};
}

// The share's changes, each recorded as collected, in one transaction: a
// flush that comes meanwhile (of a file that a move has made Mod, so that
// nothing else tells it was collected) either lands before the
// collection, which then takes what it flushed, or sees the record.
Result<std::vector<Collected>> collect_and_record(const data::Share& share) {
  std::optional<Result<std::vector<Collected>>> collected;
  auto recorded = data::run<Unit>([&](zarnu_common::sqlite::Connection& c) {
    return c.transaction([&](zarnu_common::sqlite::Connection& t) -> zarnu_common::sqlite::Result<Unit> {
      collected = collect_changes(t, share);
      if (!*collected) return Unit{};
      for (const auto& change : **collected) {
        if (auto done = data::sent::record(t, change.version.vid); !done) return done;
      }
      return Unit{};
    });
  });
  if (!recorded) return Err(error::Error(std::move(recorded).error()));
  return std::move(*collected);
}

}  // namespace

boost::asio::awaitable<Result<PushReport>> push_share(data::share::Key32 sid, std::string root_path,
                                                      std::uint64_t start, SendRequest send) {
  auto turn = co_await take_turn(Turn::Push, sid);
  // Read under the turn: the push before this one may have moved it.
  auto share = data::share::select(sid);
  if (!share) co_return Err(error::Error(std::move(share).error()));
  if (!*share) co_return Err(error::Error::share_not_found());
  // Recorded before the first request leaves: from then on the keeper may
  // hold any of them, whatever becomes of this push.
  auto changes = collect_and_record(**share);
  if (!changes) co_return Err(std::move(changes).error());
  PushReport report{changes->size(), std::nullopt};
  if (changes->empty()) co_return report;

  console::log(console::Tag::Client, "Push - share: " + libp2p::base58::encode(sid) + "   path: " + root_path);
  auto sent = co_await send_share(**share, *changes, send);
  if (!sent) {
    report.failed = std::move(sent).error();
    co_return report;
  }
  const auto sync_time = next_sync_time((*share)->sync_time, start);
  if (auto updated = data::share::update_sync_time(sid, sync_time); !updated) {
    co_return Err(error::Error(std::move(updated).error()));
  }
  co_return report;
}

}  // namespace zarnu_protocol::client::commands::files::sync
