// Sealed content in the IPFS node: the chunk steps beneath `Files`.
//
// While a version is written, its sealed chunks go into the MFS file named
// "/" and the entry id in decimal, sealed chunk i at offset i × 1,048,592
// (chunk 0 empties the file first). Fixing the content flushes and stats
// that file, giving the CID under which the content then stays; the MFS
// file is removed afterwards. Reading fetches one sealed chunk by CID,
// offset and length and opens it, and checks that it holds exactly what
// the content's plaintext size says that chunk holds, so that a chunk that
// was cut, swapped or dropped (the final one included) is an error and not
// a shorter file.
//
// Every call takes a fresh API client from the IPFS handle; no state of
// its own, callable from any coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/src/result.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/client/files/sealing.h"

namespace zarnu_protocol::client::files::content {

// What failed: the IPFS node (its error, unchanged), sealing, or opening.
class Error {
 public:
  enum class Kind { Ipfs, Sealing, Opening };
  static Error ipfs(zarnu_ipfs::error::Error inner) { return Error(Kind::Ipfs, std::move(inner)); }
  static Error sealing() { return Error(Kind::Sealing, std::nullopt); }
  static Error opening() { return Error(Kind::Opening, std::nullopt); }

  Kind kind() const { return kind_; }
  // Set for Kind::Ipfs.
  const std::optional<zarnu_ipfs::error::Error>& ipfs_error() const { return ipfs_; }

 private:
  Error(Kind kind, std::optional<zarnu_ipfs::error::Error> inner) : kind_(kind), ipfs_(std::move(inner)) {}
  Kind kind_;
  std::optional<zarnu_ipfs::error::Error> ipfs_;
};

template <typename T>
using Reply = boost::asio::awaitable<zarnu_common::Result<T, Error>>;

// "/" followed by the entry id in decimal.
std::string mfs_path(std::uint64_t eid);

// How long each step below waits for the node's answer to one request
// before it fails with the IPFS error ("[E20004] ..."). A node asked for
// content that it does not hold searches its network for as long as no
// peer has it (the member who wrote it may be offline), and one that is
// stuck may never answer at all; the minute is sized for a slow network,
// as for identity lookups.
using Bound = std::chrono::milliseconds;
inline constexpr Bound kNodeBound = std::chrono::minutes(1);

// Seals `plaintext` as chunk `index` and writes it into the MFS file of
// entry `eid`.
Reply<zarnu_common::Unit> write_chunk(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid, const sealing::Key& key,
                                      std::uint64_t index, std::string_view plaintext, Bound bound);

struct Fixed {
  std::string cid;
  std::uint64_t sealed_size = 0;
};

// Flushes the MFS file of entry `eid` and reports its CID and size.
Reply<Fixed> fix(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid, Bound bound);

// Removes the MFS file of entry `eid`.
Reply<zarnu_common::Unit> remove(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid, Bound bound);

// The plaintext of chunk `index` of the content `cid`, sealed under `key`,
// whose plaintext is `size` bytes long. An index past the last chunk, or a
// chunk whose length does not fit `size`, does not open.
Reply<std::string> read_chunk(const zarnu_ipfs::Ipfs& ipfs, const std::string& cid, const sealing::Key& key,
                              std::uint64_t size, std::uint64_t index, Bound bound);

// A step started in the background now and awaited later, by at most one
// caller at a time: its I/O overlaps with what the caller does meanwhile,
// and it runs to its end whatever becomes of the caller. Dropping every
// handle leaves the step to finish unseen.
template <typename T, typename E = Error>
class InFlight {
 public:
  using Step = boost::asio::awaitable<zarnu_common::Result<T, E>>;

  static std::shared_ptr<InFlight> start(const boost::asio::any_io_executor& executor, Step step) {
    auto flight = std::shared_ptr<InFlight>(new InFlight());
    boost::asio::co_spawn(executor, run(flight->shared_, std::move(step)), boost::asio::detached);
    return flight;
  }

  // The step's result, once it is there. The wait holds the step's shared
  // state, not this handle, which may be gone before the wait begins. A
  // caller that is cancelled (it hung up) stops waiting at once, by the
  // cancellation thrown, as at any other wait: a call abandoned while the
  // node keeps a step from ending must not hold on to what it holds (the
  // files lock) until then. The step runs on, and a later take still gets
  // its result.
  Step take() { return wait(shared_); }

 private:
  // The coroutine that waits, resumed on its own executor as the
  // continuation of the step that finished: on the same worker once the
  // step's own coroutine has ended, instead of on another worker woken for
  // it. `cancelled`: resumed by its caller's cancellation, not by the step.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume(bool cancelled) = 0;
  };

  template <typename Handler>
  static std::unique_ptr<Waiter> waiter_for(Handler handler) {
    struct Resumable final : Waiter {
      explicit Resumable(Handler h)
          : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
      void resume(bool cancelled) override {
        auto executor = work.get_executor();
        boost::asio::defer(executor, [handler = std::move(handler), work = std::move(work), cancelled]() mutable {
          std::move(handler)(cancelled);
        });
      }
      Handler handler;
      decltype(boost::asio::make_work_guard(boost::asio::get_associated_executor(std::declval<Handler&>()))) work;
    };
    return std::make_unique<Resumable>(std::move(handler));
  }

  struct Shared {
    std::mutex lock;
    std::optional<zarnu_common::Result<T, E>> result;
    // A step that threw: the waiter would otherwise wait for ever.
    std::exception_ptr thrown;
    std::unique_ptr<Waiter> waiter;
    // Counts the waits, so that a cancellation meant for an earlier one,
    // which its caller's slot may still deliver, never ends a later one.
    std::uint64_t waits = 0;
  };

  InFlight() : shared_(std::make_shared<Shared>()) {}

  static Step wait(std::shared_ptr<Shared> shared) {
    auto initiate = [shared](auto handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      auto waiter = waiter_for(std::move(handler));
      std::unique_lock guard(shared->lock);
      if (shared->result || shared->thrown) {
        guard.unlock();
        waiter->resume(false);
        return;
      }
      const std::uint64_t mine = ++shared->waits;
      // In place before the waiter can be found: a step that ends now may
      // resume it on another thread at once.
      // The slot keeps its handler until the caller's next wait replaces
      // it: a weak reference, so that it keeps no result alive.
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Shared>(shared), mine](boost::asio::cancellation_type) {
          const auto state = weak.lock();
          if (!state) return;
          std::unique_lock held(state->lock);
          if (!state->waiter || state->waits != mine) return;
          auto cancelled = std::move(state->waiter);
          held.unlock();
          cancelled->resume(true);
        });
      }
      shared->waiter = std::move(waiter);
    };
    const bool cancelled = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        std::move(initiate), boost::asio::use_awaitable);
    if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
    std::unique_lock guard(shared->lock);
    if (shared->thrown) {
      const auto thrown = shared->thrown;
      guard.unlock();
      std::rethrow_exception(thrown);
    }
    co_return std::move(*shared->result);
  }

  static boost::asio::awaitable<void> run(std::shared_ptr<Shared> shared, Step step) {
    std::optional<zarnu_common::Result<T, E>> result;
    std::exception_ptr thrown;
    try {
      result.emplace(co_await std::move(step));
    } catch (...) {
      thrown = std::current_exception();
    }
    std::unique_lock guard(shared->lock);
    if (result) {
      shared->result.emplace(std::move(*result));
    } else {
      shared->thrown = thrown;
    }
    auto waiting = std::move(shared->waiter);
    guard.unlock();
    if (waiting) waiting->resume(false);
  }

  std::shared_ptr<Shared> shared_;
};

// Seals chunk `index` (a view into bytes that `owner` keeps until the
// chunk is sealed) and writes it into the MFS file of entry `eid`, in the
// background on `executor`.
std::shared_ptr<InFlight<zarnu_common::Unit>> start_chunk_write(const boost::asio::any_io_executor& executor,
                                                                const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid,
                                                                const sealing::Key& key, std::uint64_t index,
                                                                std::shared_ptr<const std::string> owner,
                                                                std::string_view plaintext, Bound bound);

// Chunk writes and fetches ahead still on their way in the process,
// whether their callers are gone or not. Each holds a copy of its node
// client, and with it the client's kept connections: a test lets them end
// before it ends the runtime that some of those connections were made on.
std::size_t running_in_background();

// One chunk fetched and opened in the background (a read_chunk started
// now), for a reader that will want it next: its fetch then overlaps with
// what the reader's caller does with the current chunk.
class ReadAhead {
 public:
  // None when the process already holds kMaxHeld chunks ahead, for all
  // readers together: each is up to two chunks of memory until its reader
  // takes it, and a peer that opens many downloads and reads none of them
  // must not have the daemon fetch a full read-ahead for every one.
  static std::shared_ptr<ReadAhead> start(const boost::asio::any_io_executor& executor, const zarnu_ipfs::Ipfs& ipfs,
                                          std::string cid, const sealing::Key& key, std::uint64_t size,
                                          std::uint64_t index, Bound bound);
  static constexpr std::size_t kMaxHeld = 32;
  std::uint64_t index() const { return index_; }
  // The chunk, once it is there; at most one caller waits.
  Reply<std::string> take() { return flight_->take(); }

 private:
  ReadAhead(std::uint64_t index, std::shared_ptr<InFlight<std::string>> flight, std::shared_ptr<const void> held)
      : index_(index), flight_(std::move(flight)), held_(std::move(held)) {}
  std::uint64_t index_;
  std::shared_ptr<InFlight<std::string>> flight_;
  // Shared with the fetch: the chunk counts against kMaxHeld until its
  // reader has taken or dropped it and the fetch has ended.
  std::shared_ptr<const void> held_;
};

}  // namespace zarnu_protocol::client::files::content
