/*
 * Opens received events with a per-sender record and stores the records that result. The public
 * coroutines wrap a body in run_job, and that body takes MUTEX first and holds it until it
 * returns, so its read, library call and write act as one step. Reading and decrypting meet in
 * decrypt_with, which works on a record in memory and writes nothing; the caller decides whether
 * the advanced record is stored. Receiving does the same work on a caller's connection without
 * locking, relying on with_receiving to hold MUTEX around it.
 */
#include "protocol/src/client/sender_keys/distribution.h"

#include "protocol/src/client/data/distribution.h"
#include "protocol/src/client/sender_keys/job.h"

namespace zarnu_protocol::client::distribution {
namespace {

using error::Error;
using sender_keys::SenderAddress;
using sender_keys::SenderKey;
using zarnu_common::Err;
using zarnu_common::Unit;

// Decrypts with `record`; the caller holds MUTEX.
Result<Opening> decrypt_with(const std::string& sender, sender_keys::BytesView ciphertext, Bytes record) {
  // A damaged record becomes an Opening rather than an error, so one bad sender need not stop a
  // caller that is working through many events.
  if (auto checked = sender_keys::check_record(record, sender_keys::RecordKind::Receiving); !checked) {
    return Opening(Unopenable{checked.error()});
  }
  SenderKey store(std::move(record));
  const SenderAddress address{sender, 1};
  // Decrypting moves the chain inside `store`, so the record read from it below is the advanced
  // one, while the stored row still has the old one.
  auto plaintext = sender_keys::group_decrypt(address, ciphertext, store);
  if (!plaintext) {
    // Used iterations are picked out first because the library reports them as a failure too;
    // without this test a repeated event would look Unopenable.
    if (sender_keys::is_used_iteration(plaintext.error())) return Opening(AlreadyOpened{plaintext.error()});
    return Opening(Unopenable{plaintext.error()});
  }
  return Opening(Opened{std::move(*plaintext), *store.record()});
}

// Decrypts with `given`, or else the sender's stored record; the caller
// holds MUTEX.
Result<Opening> decrypt_with_stored(const std::string& sender, sender_keys::BytesView ciphertext,
                                    std::optional<Bytes> given = std::nullopt) {
  // A given record wins and the table is not read: the stored row may lag behind openings that are
  // not kept yet.
  if (given) return decrypt_with(sender, ciphertext, std::move(*given));
  auto row = data::distribution::select(sender);
  if (!row) return Err(Error(std::move(row).error()));
  if (!*row) return Opening(UnknownSender{});
  return decrypt_with(sender, ciphertext, std::move((*row)->second));
}

// Flattens the outcomes that `open` keeps apart: an unknown sender becomes data_inconsistency, and
// both kinds of refusal become library errors. Only Opened reaches the write.
boost::asio::awaitable<Result<Bytes>> decrypt_body(std::string sender, Bytes ciphertext) {
  auto guard = co_await MUTEX().lock();
  auto opening = decrypt_with_stored(sender, ciphertext);
  if (!opening) co_return Err(std::move(opening).error());
  if (std::holds_alternative<UnknownSender>(*opening)) co_return Err(Error::data_inconsistency());
  if (auto* used = std::get_if<AlreadyOpened>(&*opening)) co_return Err(Error(used->refusal));
  if (auto* refused = std::get_if<Unopenable>(&*opening)) co_return Err(Error(refused->refusal));
  auto& opened = std::get<Opened>(*opening);
  if (auto written = data::distribution::replace(sender, opened.record); !written) {
    co_return Err(Error(std::move(written).error()));
  }
  co_return std::move(opened.plaintext);
}

boost::asio::awaitable<Result<Opening>> open_body(std::string sender, Bytes ciphertext, std::optional<Bytes> record) {
  auto guard = co_await MUTEX().lock();
  co_return decrypt_with_stored(sender, ciphertext, std::move(record));
}

// Writes the record as given, without checking it or comparing it with the row, so keeping an
// older record would move the chain back.
boost::asio::awaitable<Result<Unit>> keep_body(std::string sender, Bytes record) {
  auto guard = co_await MUTEX().lock();
  if (auto written = data::distribution::replace(sender, record); !written) {
    co_return Err(Error(std::move(written).error()));
  }
  co_return Unit{};
}

// The record of the sender's chain as its distribution starts it.
Result<Bytes> chain_record(const messages::Distribution& distr) {
  const SenderAddress address{distr.sender(), 1};
  const Bytes message(distr.message().begin(), distr.message().end());
  SenderKey store;
  if (auto processed = sender_keys::process_distribution_message(address, message, store); !processed) {
    return Err(Error(processed.error()));
  }
  return *store.record();
}

// The sender's chain as its distribution starts it, in place of any
// stored one. Called under MUTEX.
Result<Unit> replace_chain(const messages::Distribution& distr) {
  auto record = chain_record(distr);
  if (!record) return Err(std::move(record).error());
  if (auto written = data::distribution::replace(distr.sender(), *record); !written) {
    return Err(Error(std::move(written).error()));
  }
  return Unit{};
}

// Tests run under one lock, so no other job can add a row between the checks and the write. A
// sender with a row gets Known before its message is even parsed, so a malformed message for that
// sender is not reported. For a new sender the record is built first, because the holder lookup
// needs it.
boost::asio::awaitable<Result<Announced>> store_announced_body(messages::Distribution distr) {
  auto guard = co_await MUTEX().lock();
  auto row = data::distribution::select(distr.sender());
  if (!row) co_return Err(Error(std::move(row).error()));
  if (*row) co_return Announced::Known;
  auto record = chain_record(distr);
  if (!record) co_return Err(std::move(record).error());
  auto held = data::distribution::holder(*record);
  if (!held) co_return Err(Error(std::move(held).error()));
  if (*held) co_return Announced::Copied;
  if (auto written = data::distribution::replace(distr.sender(), *record); !written) {
    co_return Err(Error(std::move(written).error()));
  }
  co_return Announced::Stored;
}

boost::asio::awaitable<Result<Unit>> store_body(messages::Distribution distr) {
  auto guard = co_await MUTEX().lock();
  // Nothing is read: an earlier chain of this sender is replaced.
  co_return replace_chain(distr);
}

}  // namespace

Result<Opening> Receiving::open(const std::string& sender, sender_keys::BytesView ciphertext) {
  // The record is copied out of the map, so a refused event leaves the sender's entry as it was.
  // If a page repeats an event, the second opening starts from the record passed to `use` and
  // gives AlreadyOpened; starting from the stored row, it would open again.
  if (auto used = used_.find(sender); used != used_.end()) return decrypt_with(sender, ciphertext, used->second);
  auto row = data::distribution::select(c_, sender);
  if (!row) return Err(Error(data::Error(std::move(row).error())));
  if (!*row) return Opening(UnknownSender{});
  return decrypt_with(sender, ciphertext, std::move((*row)->second));
}

void Receiving::use(const std::string& sender, Bytes record) { used_[sender] = std::move(record); }

Result<Unit> Receiving::keep() {
  // The exchange empties used_ before the first write, so a second keep writes only what was used
  // in between. After a failed write the remaining records are no longer held here, and the rows
  // already written stand or fall with the caller's transaction.
  for (const auto& [sender, record] : std::exchange(used_, {})) {
    if (auto written = data::distribution::replace(c_, sender, record); !written) {
      return Err(Error(data::Error(std::move(written).error())));
    }
  }
  return Unit{};
}

zarnu_common::AsyncMutex& MUTEX() {
  static zarnu_common::AsyncMutex mutex;
  return mutex;
}

boost::asio::awaitable<Result<Bytes>> decrypt(std::string sender, Bytes ciphertext) {
  // The lambda owns the arguments, and the body takes them by value, so its coroutine frame has
  // its own copies and refers to nothing in the lambda. The other jobs below follow the same
  // pattern.
  auto make = [sender = std::move(sender), ciphertext = std::move(ciphertext)] {
    return decrypt_body(sender, ciphertext);
  };
  co_return co_await sender_keys::run_job(std::move(make));
}

boost::asio::awaitable<Result<Unit>> store(messages::Distribution distr) {
  auto make = [distr = std::move(distr)] { return store_body(distr); };
  co_return co_await sender_keys::run_job(std::move(make));
}

boost::asio::awaitable<Result<Opening>> open(std::string sender, Bytes ciphertext, std::optional<Bytes> record) {
  auto make = [sender = std::move(sender), ciphertext = std::move(ciphertext), record = std::move(record)] {
    return open_body(sender, ciphertext, record);
  };
  co_return co_await sender_keys::run_job(std::move(make));
}

boost::asio::awaitable<Result<Unit>> keep(std::string sender, Bytes record) {
  auto make = [sender = std::move(sender), record = std::move(record)] { return keep_body(sender, record); };
  co_return co_await sender_keys::run_job(std::move(make));
}

boost::asio::awaitable<Result<Announced>> store_announced(messages::Distribution distr) {
  auto make = [distr = std::move(distr)] { return store_announced_body(distr); };
  co_return co_await sender_keys::run_job(std::move(make));
}

}  // namespace zarnu_protocol::client::distribution
