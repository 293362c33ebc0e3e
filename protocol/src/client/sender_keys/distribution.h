// The receiving copies of sender-key chains, one client_distribution row
// per sender: the store job turns a sender's `Distribution` into a row, and
// the decrypt job opens one change event with it and advances it.
//
// `MUTEX` serialises every read-modify-write of client_distribution in the
// process, so no advanced record is lost to a concurrent job. Only the jobs
// below take it; none takes the sending chains' mutex as well.
//
// Every job runs on the blocking pool (job.h); callers just await it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "common/src/async_lock.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/error.h"
#include "protocol/src/client/messages/messages.h"
#include "protocol/src/client/sender_keys/cipher.h"
#include "protocol/src/client/sender_keys/job.h"

namespace zarnu_protocol::client::distribution {

using Bytes = sender_keys::Bytes;

// Process-wide, made on first use.
zarnu_common::AsyncMutex& MUTEX();

// The decrypt job: E30001 when no row holds the sender's chain; E30010 for
// a damaged row, a message the chain cannot open (foreign chain, bad
// signature, an iteration already used, too far ahead). The advanced record
// is stored before the plaintext is returned; when it cannot be stored the
// plaintext is dropped and the row stays as it was.
boost::asio::awaitable<Result<Bytes>> decrypt(std::string sender, Bytes ciphertext);

// The store job: the sender's row becomes a fresh receiving record built
// from `distr.message` alone; an earlier row of that sender is replaced,
// not extended, so it starts again at the distribution's iteration.
boost::asio::awaitable<Result<zarnu_common::Unit>> store(messages::Distribution distr);

// A pull keeps a sender's advanced record only once the changes inside its
// events are applied, or judged unappliable: a pull that fails half way
// must find its events still openable when it fetches them again. So it
// opens an event (`open`), applies the change, and keeps the record
// (`keep`) once the page is done, opening the sender's next events of the
// page with the record not yet kept. Pulls of one share take turns, and a
// sender belongs to one share, so nothing moves the record in between.

// The plaintext, and the sender's record advanced past the event.
struct Opened {
  Bytes plaintext;
  Bytes record;
};
// No record of the sender is stored.
struct UnknownSender {};
// The event's iteration is used up: it was opened and kept before (a pull
// that failed after it fetches it again), or it lies before the point the
// record starts from.
struct AlreadyOpened {
  sender_keys::LibraryError refusal;
};
// The record cannot open the event, or is itself damaged.
struct Unopenable {
  sender_keys::LibraryError refusal;
};
using Opening = std::variant<Opened, UnknownSender, AlreadyOpened, Unopenable>;

// The opening job: decrypts with the sender's record, read under `MUTEX`
// (or `record`, a record that an earlier opening of this pull gave and that
// is not kept yet), writing nothing. Only a store failure is an error
// (E30000).
boost::asio::awaitable<Result<Opening>> open(std::string sender, Bytes ciphertext,
                                             std::optional<Bytes> record = std::nullopt);

// The keeping job: the sender's row becomes `record` (from `open`).
boost::asio::awaitable<Result<zarnu_common::Unit>> keep(std::string sender, Bytes record);

// The receiving records as one job of a pull sees them, on the job's
// connection: opening, applying and keeping a whole page of events there,
// in one transaction of the caller's, costs one commit instead of one per
// change and one per sender.
class Receiving {
 public:
  explicit Receiving(zarnu_common::sqlite::Connection& c) : c_(c) {}

  // Like `open`, with the sender's record as this job last used it, or
  // else as stored.
  Result<Opening> open(const std::string& sender, sender_keys::BytesView ciphertext);
  // The event is done with (applied, or judged unappliable): its sender's
  // record becomes the one its opening gave.
  void use(const std::string& sender, Bytes record);
  // Writes the records used since the last keep, on the connection.
  Result<zarnu_common::Unit> keep();

 private:
  zarnu_common::sqlite::Connection& c_;
  std::map<std::string, Bytes> used_;
};

// The receiving job: runs `body(Connection&, Receiving&) -> Result<T>` on
// the blocking pool under `MUTEX`, on a fresh connection that it closes
// afterwards. The body decides its transactions.
template <typename T, typename F>
boost::asio::awaitable<Result<T>> with_receiving(F body);

// A distribution that another member announced in its share. Stored only
// for a sender without a record: storing a distribution anew would rewind
// the sender's chain to it (`store`), and let events be opened twice. Nor
// is a chain stored that another sender's record holds already (Copied):
// a member announcing another's chain under its own name would otherwise
// take that sender's row (the store keeps each record once), and with it
// the changes of that sender this member has yet to open.
enum class Announced { Stored, Known, Copied };
// E30010 for a message that is no distribution message; E30000 for a
// store failure.
boost::asio::awaitable<Result<Announced>> store_announced(messages::Distribution distr);

template <typename T, typename F>
boost::asio::awaitable<Result<T>> with_receiving(F body) {
  auto make = [body = std::move(body)]() mutable -> boost::asio::awaitable<Result<T>> {
    auto guard = co_await MUTEX().lock();
    auto c = data::open();
    if (!c) co_return zarnu_common::Err(error::Error(std::move(c).error()));
    Receiving receiving(*c);
    co_return body(*c, receiving);
  };
  co_return co_await sender_keys::run_job(std::move(make));
}

}  // namespace zarnu_protocol::client::distribution
