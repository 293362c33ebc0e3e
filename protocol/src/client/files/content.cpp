/*
 * Seals chunks into an entry's MFS file and opens them again by CID, either awaited directly or as
 * background steps. The direct calls borrow their arguments by reference; the background ones copy
 * them into a coroutine of their own and then run the same write or read code. A writer has to
 * finish chunk 0 before it starts the others, and all of them before fix. Two process-wide atomic
 * counters follow the background work: coroutines still running, and chunks reserved for reading
 * ahead.
 */
#include "protocol/src/client/files/content.h"

#include <atomic>
#include <utility>

namespace zarnu_protocol::client::files::content {

std::string mfs_path(std::uint64_t eid) { return "/" + std::to_string(eid); }

namespace {

using zarnu_common::Err;
using zarnu_common::Unit;

zarnu_common::Result<zarnu_ipfs::peer::Peer, Error> peer_of(const zarnu_ipfs::Ipfs& ipfs) {
  auto peer = ipfs.peer();
  if (!peer) return Err(Error::ipfs(std::move(peer.error())));
  return std::move(*peer);
}

Error api(const zarnu_ipfs::peer::Error& e) { return Error::ipfs(zarnu_ipfs::error::Error::api(e)); }

Reply<Unit> write_sealed(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid, std::uint64_t index, std::string sealed,
                         Bound bound) {
  auto peer = peer_of(ipfs);
  if (!peer) co_return Err(std::move(peer.error()));
  // The place follows from the index alone: chunk 2 starts at 2 × 1,048,592 = 2,097,184, so chunks
  // after the first may arrive in any order.
  const auto offset = static_cast<std::int64_t>(index * sealing::kSealedChunkSize);
  // The flag index == 0 empties the file, dropping what a former write left there; a chunk 0
  // written late would also drop the chunks already in place.
  auto written = co_await peer->files.write(mfs_path(eid), offset, index == 0, std::move(sealed), bound);
  if (!written) co_return Err(api(written.error()));
  co_return Unit{};
}

}  // namespace

Reply<Unit> write_chunk(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid, const sealing::Key& key, std::uint64_t index,
                        std::string_view plaintext, Bound bound) {
  auto sealed = sealing::seal(key, index, plaintext);
  if (!sealed) co_return Err(Error::sealing());
  co_return co_await write_sealed(ipfs, eid, index, std::move(*sealed), bound);
}

// Flushes before it stats, so that the CID describes the flushed content. Each request has the
// full bound to itself, so with a bound of one minute the call may wait up to two.
Reply<Fixed> fix(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid, Bound bound) {
  auto peer = peer_of(ipfs);
  if (!peer) co_return Err(std::move(peer.error()));
  const std::string path = mfs_path(eid);
  auto flushed = co_await peer->files.flush(path, bound);
  if (!flushed) co_return Err(api(flushed.error()));
  auto stat = co_await peer->files.stat(path, bound);
  if (!stat) co_return Err(api(stat.error()));
  co_return Fixed{std::move(stat->hash), stat->size};
}

Reply<Unit> remove(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid, Bound bound) {
  auto peer = peer_of(ipfs);
  if (!peer) co_return Err(std::move(peer.error()));
  auto removed = co_await peer->files.rm(mfs_path(eid), bound);
  if (!removed) co_return Err(api(removed.error()));
  co_return Unit{};
}

Reply<std::string> read_chunk(const zarnu_ipfs::Ipfs& ipfs, const std::string& cid, const sealing::Key& key,
                              std::uint64_t size, std::uint64_t index, Bound bound) {
  // Worked out before the node is asked, so an index past the end fails without a request.
  const auto expected = sealing::chunk_length(size, index);
  if (!expected) co_return Err(Error::opening());
  auto peer = peer_of(ipfs);
  if (!peer) co_return Err(std::move(peer.error()));
  // Asks for a full sealed chunk even at the end of the content, where fewer bytes come back; the
  // length check below decides whether that number is right.
  auto sealed = co_await peer->basic.cat_range(cid, index * sealing::kSealedChunkSize, sealing::kSealedChunkSize,
                                               std::nullopt, bound);
  if (!sealed) co_return Err(api(sealed.error()));
  auto plaintext = sealing::open(key, index, std::move(*sealed));
  if (!plaintext || plaintext->size() != *expected) co_return Err(Error::opening());
  co_return std::move(*plaintext);
}

namespace {

// Changed only by Running's constructor and destructor.
std::atomic<std::size_t> in_background{0};

// Counts a chunk write or fetch ahead from its start until its coroutine
// lets go of the node client.
class Running {
 public:
  Running() { ++in_background; }
  // Hands the count over: the source no longer decrements, so one increment is matched by one
  // decrement however often the object moves on its way into a coroutine.
  Running(Running&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (live_) --in_background;
  }

 private:
  bool live_ = true;
};

std::atomic<std::size_t> chunks_held{0};

// One of the process's kMaxHeld chunks ahead, taken when there is one free.
std::shared_ptr<const void> hold_chunk() {
  // A failed exchange reloads held, and the limit is tested again on the new value. If two callers
  // both see 31, one makes it 32 and the other then reads 32 and gets nothing; a separate test and
  // increment could let both through.
  std::size_t held = chunks_held.load();
  do {
    if (held >= ReadAhead::kMaxHeld) return nullptr;
  } while (!chunks_held.compare_exchange_weak(held, held + 1));
  // Cannot be copied, since each copy would give back a place that was taken once.
  struct Held {
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { --chunks_held; }
  };
  return std::make_shared<const Held>();
}

// read_chunk with its arguments held by the coroutine itself, for a fetch
// that outlives the caller's references.
Reply<std::string> read_chunk_owned(Running counted, std::shared_ptr<const void> held, zarnu_ipfs::Ipfs ipfs,
                                    std::string cid, sealing::Key key, std::uint64_t size, std::uint64_t index,
                                    Bound bound) {
  // Locals end in reverse order: the client goes before the count does.
  const Running running = std::move(counted);
  const auto holding = std::move(held);
  const zarnu_ipfs::Ipfs client = std::move(ipfs);
  // read_chunk keeps references to these values; they live in this coroutine's frame, which stays
  // until the awaited read has ended.
  co_return co_await read_chunk(client, cid, key, size, index, bound);
}

// A chunk write with its arguments held by the coroutine itself, counted
// like a fetch ahead.
Reply<Unit> seal_and_write_owned(Running counted, zarnu_ipfs::Ipfs ipfs, std::uint64_t eid, sealing::Key key,
                                 std::uint64_t index, std::shared_ptr<const std::string> owner,
                                 std::string_view plaintext, Bound bound) {
  // Declared before the client, so that the count drops only after the client is gone.
  const Running running = std::move(counted);
  const zarnu_ipfs::Ipfs client = std::move(ipfs);
  auto sealed = sealing::seal(key, index, plaintext);
  // The plaintext view must not be used after this. Letting go before the write means this step
  // does not keep the plaintext in memory while it waits for the node.
  owner.reset();
  if (!sealed) co_return Err(Error::sealing());
  co_return co_await write_sealed(client, eid, index, std::move(*sealed), bound);
}

}  // namespace

std::shared_ptr<InFlight<Unit>> start_chunk_write(const boost::asio::any_io_executor& executor,
                                                  const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid,
                                                  const sealing::Key& key, std::uint64_t index,
                                                  std::shared_ptr<const std::string> owner, std::string_view plaintext,
                                                  Bound bound) {
  // Running() is made during this call, so the write is already counted when the caller gets its
  // handle.
  return InFlight<Unit>::start(
      executor, seal_and_write_owned(Running(), ipfs, eid, key, index, std::move(owner), plaintext, bound));
}

std::shared_ptr<ReadAhead> ReadAhead::start(const boost::asio::any_io_executor& executor, const zarnu_ipfs::Ipfs& ipfs,
                                            std::string cid, const sealing::Key& key, std::uint64_t size,
                                            std::uint64_t index, Bound bound) {
  // The place is taken before anything starts: a null return means that no fetch is under way and
  // the reader has to read the chunk itself.
  auto held = hold_chunk();
  if (!held) return nullptr;
  // The fetch gets a copy of held and the ReadAhead below the original, so the place is free again
  // only when both have let go.
  auto flight = InFlight<std::string>::start(
      executor, read_chunk_owned(Running(), held, ipfs, std::move(cid), key, size, index, bound));
  return std::shared_ptr<ReadAhead>(new ReadAhead(index, std::move(flight), std::move(held)));
}

// A snapshot: other threads may change the count as soon as it is read.
std::size_t running_in_background() { return in_background.load(); }

}  // namespace zarnu_protocol::client::files::content
