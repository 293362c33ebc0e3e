#include "protocol/src/client/commands/files/sync/pull_share.h"

#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "common/src/console.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/commands/files/sync/announcement.h"
#include "protocol/src/client/commands/files/sync/apply.h"
#include "protocol/src/client/commands/files/sync/turns.h"
#include "protocol/src/client/data/sync.h"
#include "protocol/src/client/sender_keys/distribution.h"

namespace zarnu_protocol::client::commands::files::sync {
namespace {

using zarnu_common::Err;
using zarnu_common::Unit;
namespace console = zarnu_common::console;

void skipped(const p2p::Response::Event& event, std::string_view reason) {
  console::log(console::Tag::Client, "Skipped - sender: " + event.sender() + "   time: " +
                                         std::to_string(event.timestamp()) + "   reason: " + std::string(reason));
}

messages::Bytes bytes_of(const std::string& text) { return messages::Bytes(text.begin(), text.end()); }

class Session {
 public:
  Session(data::Share share, data::Entry root, std::string root_path, SendRequest send)
      : share_(std::move(share)),
        group_(share_.master.derive_params()),
        root_(std::move(root)),
        root_path_(std::move(root_path)),
        send_(std::move(send)) {}

  boost::asio::awaitable<Result<Unit>> pull(std::uint64_t action) {
    auto mark = data::sync::select(share_.sid, action);
    if (!mark) co_return Err(error::Error(std::move(mark).error()));
    const std::uint64_t after = *mark ? (*mark)->timestamp : 0;
    std::uint64_t last = 0;
    for (std::uint32_t batch = 0;; ++batch) {
      p2p::Request request;
      auto* pull = request.mutable_pull();
      pull->set_action(action);
      pull->set_timestamp(after);
      pull->set_batch(batch);
      auto reply = co_await send_(std::move(request));
      if (!reply) co_return Err(std::move(reply).error());
      if (reply->content_case() != p2p::Response::kPull) co_return Err(error::Error::unexpected_response());
      console::log(console::Tag::Client, "Handling a response Pull");
      const auto& events = reply->pull().events();
      for (const auto& event : events) {
        last = event.timestamp();
        auto handled = co_await handle(action, event);
        if (!handled) co_return handled;
      }
      if (auto kept = co_await keep_opened(); !kept) co_return kept;
      if (static_cast<std::size_t>(events.size()) < kPageSize) break;
    }
    if (last == 0) co_return Unit{};
    if (auto written = data::sync::replace({share_.sid, action, last}); !written) {
      co_return Err(error::Error(std::move(written).error()));
    }
    co_return Unit{};
  }

 private:
  boost::asio::awaitable<Result<Unit>> handle(std::uint64_t action, const p2p::Response::Event& event) {
    // Ours: applied where it was made, and our chain is not ours to read.
    if (event.sender() == share_.my_distr.sender()) co_return Unit{};
    if (action == kAnnouncementAction) co_return co_await handle_announcement(event);
    co_return co_await handle_change(event);
  }

  boost::asio::awaitable<Result<Unit>> handle_announcement(const p2p::Response::Event& event) {
    auto distr = open_announcement(group_, bytes_of(event.content()));
    if (!distr) {
      skipped(event, distr.error().text());
      co_return Unit{};
    }
    // A member may announce only its own chain.
    if (distr->sender() != event.sender()) {
      skipped(event, "announcement of another sender");
      co_return Unit{};
    }
    auto stored = co_await distribution::store_announced(std::move(*distr));
    if (!stored) {
      if (stored.error().kind() == error::Error::Kind::Data) co_return Err(std::move(stored).error());
      skipped(event, stored.error().text());
    }
    co_return Unit{};
  }

  // The records of the page's senders, advanced past every event of the
  // page, once all are applied or judged.
  boost::asio::awaitable<Result<Unit>> keep_opened() {
    auto opened = std::exchange(opened_, {});
    for (auto& [sender, record] : opened) {
      if (auto kept = co_await distribution::keep(sender, std::move(record)); !kept) co_return kept;
    }
    co_return Unit{};
  }

  boost::asio::awaitable<Result<distribution::Opening>> open(const p2p::Response::Event& event) {
    std::optional<messages::Bytes> record;
    if (auto known = opened_.find(event.sender()); known != opened_.end()) record = known->second;
    co_return co_await distribution::open(event.sender(), bytes_of(event.content()), std::move(record));
  }

  boost::asio::awaitable<Result<Unit>> handle_change(const p2p::Response::Event& event) {
    auto opening = co_await open(event);
    if (!opening) co_return Err(std::move(opening).error());
    if (std::holds_alternative<distribution::UnknownSender>(*opening) && !refetched_) {
      // Its announcement may have reached the keeper after we read them.
      refetched_ = true;
      if (auto again = co_await pull(kAnnouncementAction); !again) co_return again;
      opening = co_await open(event);
      if (!opening) co_return Err(std::move(opening).error());
    }
    if (std::holds_alternative<distribution::UnknownSender>(*opening)) {
      skipped(event, "unknown sender");
      co_return Unit{};
    }
    if (std::holds_alternative<distribution::AlreadyOpened>(*opening)) {
      skipped(event, "already applied");
      co_return Unit{};
    }
    if (const auto* refused = std::get_if<distribution::Unopenable>(&*opening)) {
      skipped(event, error::Error(refused->refusal).text());
      co_return Unit{};
    }
    auto& opened = std::get<distribution::Opened>(*opening);
    auto outcome = apply(opened.plaintext);
    if (!outcome) co_return Err(std::move(outcome).error());
    // Applied or judged unappliable: the event is used up.
    opened_[event.sender()] = std::move(opened.record);
    if (*outcome) skipped(event, **outcome);
    co_return Unit{};
  }

  // What a decrypted event does to the tree: none, or why it is passed over.
  Result<std::optional<std::string>> apply(const messages::Bytes& plaintext) {
    auto decoded = messages::decode_event(plaintext);
    if (!decoded) return std::optional(error::Error(decoded.error()).text());
    const auto& change = decoded->change();
    console::log(console::Tag::Client,
                 "ChangeEvent - path: " + change.path() + "   vid: " + change.vid() + "   cid: " + change.cid());
    auto applied = apply_change(root_, root_path_, change);
    if (!applied) return Err(std::move(applied).error());
    if (const auto* refused = std::get_if<Unappliable>(&*applied)) return std::optional(refused->reason);
    if (std::holds_alternative<AlreadyApplied>(*applied)) return std::optional<std::string>("already applied");
    return std::optional<std::string>();
  }

  data::Share share_;
  groupcred::GroupSecretParams group_;
  data::Entry root_;
  std::string root_path_;
  SendRequest send_;
  bool refetched_ = false;
  std::map<std::string, messages::Bytes> opened_;
};

}  // namespace

boost::asio::awaitable<Result<Unit>> pull_share(data::share::Key32 sid, data::Entry root, std::string root_path,
                                                SendRequest send) {
  console::log(console::Tag::Client, "Pull - share: " + libp2p::base58::encode(sid) + "   path: " + root_path);
  auto turn = co_await take_turn(Turn::Pull, sid);
  auto share = data::share::select(sid);
  if (!share) co_return Err(error::Error(std::move(share).error()));
  if (!*share) co_return Err(error::Error::share_not_found());
  Session session(std::move(**share), std::move(root), std::move(root_path), std::move(send));
  for (auto action : {kAnnouncementAction, kChangeAction}) {
    if (auto pulled = co_await session.pull(action); !pulled) co_return pulled;
  }
  co_return Unit{};
}

}  // namespace zarnu_protocol::client::commands::files::sync
