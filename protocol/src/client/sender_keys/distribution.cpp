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

boost::asio::awaitable<Result<Bytes>> decrypt_body(std::string sender, Bytes ciphertext) {
  auto guard = co_await MUTEX().lock();
  auto row = data::distribution::select(sender);
  if (!row) co_return Err(Error(std::move(row).error()));
  if (!*row) co_return Err(Error::data_inconsistency());
  auto& record = (*row)->second;
  if (auto checked = sender_keys::check_record(record, sender_keys::RecordKind::Receiving); !checked) {
    co_return Err(Error(checked.error()));
  }
  SenderKey store(std::move(record));
  const SenderAddress address{sender, 1};
  auto plaintext = sender_keys::group_decrypt(address, ciphertext, store);
  if (!plaintext) co_return Err(Error(plaintext.error()));
  if (auto written = data::distribution::replace(sender, *store.record()); !written) {
    co_return Err(Error(std::move(written).error()));
  }
  co_return std::move(*plaintext);
}

boost::asio::awaitable<Result<Unit>> store_body(messages::Distribution distr) {
  auto guard = co_await MUTEX().lock();
  const SenderAddress address{distr.sender(), 1};
  const Bytes message(distr.message().begin(), distr.message().end());
  // Nothing is read: an earlier chain of this sender is replaced.
  SenderKey store;
  if (auto processed = sender_keys::process_distribution_message(address, message, store); !processed) {
    co_return Err(Error(processed.error()));
  }
  if (auto written = data::distribution::replace(distr.sender(), *store.record()); !written) {
    co_return Err(Error(std::move(written).error()));
  }
  co_return Unit{};
}

}  // namespace

zarnu_common::AsyncMutex& MUTEX() {
  static zarnu_common::AsyncMutex mutex;
  return mutex;
}

boost::asio::awaitable<Result<Bytes>> decrypt(std::string sender, Bytes ciphertext) {
  auto make = [sender = std::move(sender), ciphertext = std::move(ciphertext)] {
    return decrypt_body(sender, ciphertext);
  };
  co_return co_await sender_keys::run_job(std::move(make));
}

boost::asio::awaitable<Result<Unit>> store(messages::Distribution distr) {
  auto make = [distr = std::move(distr)] { return store_body(distr); };
  co_return co_await sender_keys::run_job(std::move(make));
}

}  // namespace zarnu_protocol::client::distribution
