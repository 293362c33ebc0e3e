#include "protocol/src/client/files/content.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace zarnu_protocol::client::files::content {
namespace {

using zarnu_common::Err;
using zarnu_common::Unit;

zarnu_common::Result<zarnu_ipfs::peer::Peer, Error> peer_of(const zarnu_ipfs::Ipfs& ipfs) {
  auto peer = ipfs.peer();
  if (!peer) return Err(Error::ipfs(std::move(peer.error())));
  return std::move(*peer);
}

Error api(const zarnu_ipfs::peer::Error& e) { return Error::ipfs(zarnu_ipfs::error::Error::api(e)); }

}  // namespace

std::string mfs_path(std::uint64_t eid) { return "/" + std::to_string(eid); }

Reply<Unit> write_chunk(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid, const sealing::Key& key, std::uint64_t index,
                        std::string_view plaintext) {
  auto sealed = sealing::seal(key, index, plaintext);
  if (!sealed) co_return Err(Error::sealing());
  auto peer = peer_of(ipfs);
  if (!peer) co_return Err(std::move(peer.error()));
  const auto offset = static_cast<std::int64_t>(index * sealing::kSealedChunkSize);
  auto written = co_await peer->files.write(mfs_path(eid), offset, index == 0, std::move(*sealed));
  if (!written) co_return Err(api(written.error()));
  co_return Unit{};
}

Reply<Fixed> fix(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid) {
  auto peer = peer_of(ipfs);
  if (!peer) co_return Err(std::move(peer.error()));
  const std::string path = mfs_path(eid);
  auto flushed = co_await peer->files.flush(path);
  if (!flushed) co_return Err(api(flushed.error()));
  auto stat = co_await peer->files.stat(path);
  if (!stat) co_return Err(api(stat.error()));
  co_return Fixed{std::move(stat->hash), stat->size};
}

Reply<Unit> remove(const zarnu_ipfs::Ipfs& ipfs, std::uint64_t eid) {
  auto peer = peer_of(ipfs);
  if (!peer) co_return Err(std::move(peer.error()));
  auto removed = co_await peer->files.rm(mfs_path(eid));
  if (!removed) co_return Err(api(removed.error()));
  co_return Unit{};
}

Reply<std::string> read_chunk(const zarnu_ipfs::Ipfs& ipfs, const std::string& cid, const sealing::Key& key,
                              std::uint64_t size, std::uint64_t index) {
  const auto expected = sealing::chunk_length(size, index);
  if (!expected) co_return Err(Error::opening());
  auto peer = peer_of(ipfs);
  if (!peer) co_return Err(std::move(peer.error()));
  auto sealed = co_await peer->basic.cat_range(cid, index * sealing::kSealedChunkSize, sealing::kSealedChunkSize);
  if (!sealed) co_return Err(api(sealed.error()));
  auto plaintext = sealing::open(key, index, *sealed);
  if (!plaintext || plaintext->size() != *expected) co_return Err(Error::opening());
  co_return std::move(*plaintext);
}

struct ReadAhead::Shared {
  // The coroutine that waits, resumed on its own executor.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <typename Handler>
  static std::unique_ptr<Waiter> waiter_for(Handler handler) {
    struct Bound final : Waiter {
      explicit Bound(Handler h)
          : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
      void resume() override {
        auto executor = work.get_executor();
        boost::asio::post(executor,
                          [handler = std::move(handler), work = std::move(work)]() mutable { std::move(handler)(); });
      }
      Handler handler;
      decltype(boost::asio::make_work_guard(boost::asio::get_associated_executor(std::declval<Handler&>()))) work;
    };
    return std::make_unique<Bound>(std::move(handler));
  }

  std::mutex lock;
  std::optional<zarnu_common::Result<std::string, Error>> result;
  std::unique_ptr<Waiter> waiter;

  void complete(zarnu_common::Result<std::string, Error> chunk) {
    std::unique_lock guard(lock);
    result.emplace(std::move(chunk));
    auto waiting = std::move(waiter);
    guard.unlock();
    if (waiting) waiting->resume();
  }
};

namespace {
boost::asio::awaitable<void> fetch_ahead(zarnu_ipfs::Ipfs ipfs, std::string cid, sealing::Key key, std::uint64_t size,
                                         std::uint64_t index, std::shared_ptr<ReadAhead::Shared> shared) {
  shared->complete(co_await read_chunk(ipfs, cid, key, size, index));
}
}  // namespace

std::shared_ptr<ReadAhead> ReadAhead::start(const boost::asio::any_io_executor& executor, const zarnu_ipfs::Ipfs& ipfs,
                                            std::string cid, const sealing::Key& key, std::uint64_t size,
                                            std::uint64_t index) {
  auto shared = std::make_shared<Shared>();
  boost::asio::co_spawn(executor, fetch_ahead(ipfs, std::move(cid), key, size, index, shared), boost::asio::detached);
  return std::shared_ptr<ReadAhead>(new ReadAhead(index, std::move(shared)));
}

Reply<std::string> ReadAhead::take() {
  auto shared = shared_;
  auto wait = [shared](auto handler) {
    std::unique_lock guard(shared->lock);
    auto waiter = Shared::waiter_for(std::move(handler));
    if (shared->result) {
      guard.unlock();
      waiter->resume();
      return;
    }
    shared->waiter = std::move(waiter);
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(std::move(wait),
                                                                                     boost::asio::use_awaitable);
  std::lock_guard guard(shared->lock);
  co_return std::move(*shared->result);
}

}  // namespace zarnu_protocol::client::files::content
