#include "protocol/src/client/commands/files/sync/pull_share.h"

#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "common/src/byte_view.h"
#include "common/src/console.h"
#include "common/src/event.h"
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
using zarnu_common::sqlite::Connection;
namespace console = zarnu_common::console;
using Events = google::protobuf::RepeatedPtrField<p2p::Response::Event>;

void skipped(const p2p::Response::Event& event, std::string_view reason) {
  console::log(console::Tag::Client, "Skipped - sender: " + event.sender() + "   time: " +
                                         std::to_string(event.timestamp()) + "   reason: " + std::string(reason));
}

error::Error store_error(zarnu_common::sqlite::Error e) { return error::Error(data::Error(std::move(e))); }

bool same_event(const p2p::Response::Event& a, const p2p::Response::Event& b) {
  return a.sender() == b.sender() && a.content() == b.content() && a.timestamp() == b.timestamp();
}

// Whether `page` can come after the full page `previous`. The keeper pages
// by timestamp, and the events of one second may span pages, so a page
// may start at the previous one's last second but not before it; its
// contents are unique at the keeper, so a page never comes twice.
bool follows(const Events& previous, const Events& page) {
  const std::uint64_t previous_last = previous.rbegin()->timestamp();
  for (const auto& event : page) {
    if (event.timestamp() < previous_last) return false;
  }
  return !std::equal(page.begin(), page.end(), previous.begin(), previous.end(), same_event);
}

// A Pull request under way, and the keeper's reply once it is there.
struct Fetch {
  explicit Fetch(const boost::asio::any_io_executor& executor) : done(executor) {}
  zarnu_common::Event done;
  std::optional<Result<p2p::Response>> reply;
};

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
    std::optional<Events> previous;
    auto next = co_await fetch(action, after, 0);
    for (std::uint32_t batch = 0;; ++batch) {
      co_await next->done.wait();
      auto& reply = *next->reply;
      if (!reply) co_return Err(std::move(reply).error());
      if (reply->content_case() != p2p::Response::kPull) co_return Err(error::Error::unexpected_response());
      console::log(console::Tag::Client, "Handling a response Pull");
      const auto& events = reply->pull().events();
      // A keeper that ignores the page number would keep this loop, and the
      // share's pull turn, going for ever.
      if (previous && !follows(*previous, events)) co_return Err(error::Error::unexpected_response());
      const bool full = static_cast<std::size_t>(events.size()) >= kPageSize;
      // The keeper pages by position in an order that applying changes
      // nothing of, so the next page travels while this one is applied.
      std::shared_ptr<Fetch> ahead;
      if (full) ahead = co_await fetch(action, after, batch + 1);
      auto handled = co_await handle(action, events);
      if (!handled) {
        // The request ahead reaches into this session: it ends first.
        if (ahead) co_await ahead->done.wait();
        co_return handled;
      }
      if (!events.empty()) last = events.rbegin()->timestamp();
      if (!full) break;
      previous = events;
      next = std::move(ahead);
    }
    if (last == 0) co_return Unit{};
    if (auto written = data::sync::replace({share_.sid, action, last}); !written) {
      co_return Err(error::Error(std::move(written).error()));
    }
    co_return Unit{};
  }

 private:
  boost::asio::awaitable<std::shared_ptr<Fetch>> fetch(std::uint64_t action, std::uint64_t after, std::uint32_t batch) {
    p2p::Request request;
    auto* pull = request.mutable_pull();
    pull->set_action(action);
    pull->set_timestamp(after);
    pull->set_batch(batch);
    auto executor = co_await boost::asio::this_coro::executor;
    auto fetch = std::make_shared<Fetch>(executor);
    auto run = [fetch, send = send_, request = std::move(request)]() mutable -> boost::asio::awaitable<void> {
      try {
        fetch->reply.emplace(co_await send(std::move(request)));
      } catch (const std::exception& e) {
        fetch->reply.emplace(Err(error::Error::keeper(e.what())));
      }
      fetch->done.set();
    };
    boost::asio::co_spawn(executor, std::move(run), boost::asio::detached);
    co_return fetch;
  }

  boost::asio::awaitable<Result<Unit>> handle(std::uint64_t action, const Events& events) {
    if (action == kAnnouncementAction) co_return co_await handle_announcements(events);
    co_return co_await handle_changes(events);
  }

  // Ours: applied where it was made, and our chain is not ours to read.
  bool own(const p2p::Response::Event& event) const { return event.sender() == share_.my_distr.sender(); }

  boost::asio::awaitable<Result<Unit>> handle_announcements(const Events& events) {
    for (const auto& event : events) {
      if (own(event)) continue;
      if (auto handled = co_await handle_announcement(event); !handled) co_return handled;
    }
    co_return Unit{};
  }

  boost::asio::awaitable<Result<Unit>> handle_announcement(const p2p::Response::Event& event) {
    auto distr = open_announcement(group_, zarnu_common::as_bytes(event.content()));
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
    } else if (*stored == distribution::Announced::Copied) {
      skipped(event, "chain of another sender");
    }
    co_return Unit{};
  }

  // The page's changes, in one receiving job, from the first one on or, after
  // fetching the announcements again, from the one that asked for it.
  boost::asio::awaitable<Result<Unit>> handle_changes(const Events& events) {
    for (std::size_t from = 0;;) {
      auto stopped = co_await distribution::with_receiving<std::optional<std::size_t>>(
          [&](Connection& c, distribution::Receiving& receiving) { return apply_page(c, receiving, events, from); });
      if (!stopped) co_return Err(std::move(stopped).error());
      if (!*stopped) co_return Unit{};
      // Its announcement may have reached the keeper after we read them.
      refetched_ = true;
      if (auto again = co_await pull(kAnnouncementAction); !again) co_return again;
      from = **stopped;
    }
  }

  // Opens and applies the changes of `events` from `from` on, in one
  // transaction with their senders' advanced records: one commit for the
  // page. A store failure ends it with what came before it committed (each
  // change is a savepoint of its own) and is the error. Stops before a
  // change of an unknown sender while the announcements were not fetched
  // again: where to take up the page.
  Result<std::optional<std::size_t>> apply_page(Connection& c, distribution::Receiving& receiving, const Events& events,
                                                std::size_t from) {
    if (auto begun = c.execute_batch("BEGIN IMMEDIATE"); !begun) return Err(store_error(std::move(begun).error()));
    std::optional<std::size_t> stopped;
    std::optional<error::Error> failure;
    for (auto i = from; i < static_cast<std::size_t>(events.size()); ++i) {
      const auto& event = events[static_cast<int>(i)];
      if (own(event)) continue;
      auto opening = receiving.open(event.sender(), zarnu_common::as_bytes(event.content()));
      if (!opening) {
        failure = std::move(opening).error();
        break;
      }
      if (std::holds_alternative<distribution::UnknownSender>(*opening) && !refetched_) {
        stopped = i;
        break;
      }
      if (!std::holds_alternative<distribution::Opened>(*opening)) {
        skipped(event, refusal(*opening));
        continue;
      }
      auto& opened = std::get<distribution::Opened>(*opening);
      auto outcome = apply_one(c, opened.plaintext);
      if (!outcome) {
        failure = std::move(outcome).error();
        break;
      }
      // Applied or judged unappliable: the event is used up.
      receiving.use(event.sender(), std::move(opened.record));
      if (*outcome) skipped(event, **outcome);
    }
    auto ended = end_page(c, receiving);
    if (failure) return Err(std::move(*failure));
    if (!ended) return Err(std::move(ended).error());
    return stopped;
  }

  // Keeps the records used and commits, or leaves nothing of the page.
  static Result<Unit> end_page(Connection& c, distribution::Receiving& receiving) {
    // A transaction that a failure ended took the page's changes with it:
    // records kept now would commit by themselves, and the changes they
    // opened would pass for applied ever after.
    if (!c.in_transaction()) {
      return Err(
          store_error(zarnu_common::sqlite::Error::sqlite(SQLITE_ERROR, "cannot commit - no transaction is active")));
    }
    auto kept = receiving.keep();
    if (kept) {
      auto committed = c.execute_batch("COMMIT");
      if (committed) return Unit{};
      kept = Err(store_error(std::move(committed).error()));
    }
    // Some failures (a full disk, an I/O error) have ended the transaction
    // already; the rollback then has nothing to do.
    (void)c.execute_batch("ROLLBACK");
    return kept;
  }

  static std::string refusal(const distribution::Opening& opening) {
    if (std::holds_alternative<distribution::UnknownSender>(opening)) return "unknown sender";
    if (std::holds_alternative<distribution::AlreadyOpened>(opening)) return "already applied";
    return error::Error(std::get<distribution::Unopenable>(opening).refusal).text();
  }

  // One change under a savepoint of its own: what a store failure half way
  // wrote goes, the page's earlier changes stay.
  Result<std::optional<std::string>> apply_one(Connection& c, const messages::Bytes& plaintext) {
    if (auto saved = c.execute_batch("SAVEPOINT change"); !saved) return Err(store_error(std::move(saved).error()));
    auto outcome = apply(c, plaintext);
    if (!outcome) (void)c.execute_batch("ROLLBACK TO change");
    if (auto released = c.execute_batch("RELEASE change"); !released && outcome) {
      return Err(store_error(std::move(released).error()));
    }
    return outcome;
  }

  // What a decrypted event does to the tree: none, or why it is passed over.
  Result<std::optional<std::string>> apply(Connection& c, const messages::Bytes& plaintext) {
    auto decoded = messages::decode_event(plaintext);
    if (!decoded) return std::optional(error::Error(decoded.error()).text());
    const auto& change = decoded->change();
    console::log(console::Tag::Client,
                 "ChangeEvent - path: " + change.path() + "   vid: " + change.vid() + "   cid: " + change.cid());
    auto applied = apply_change(c, root_, root_path_, change);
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
