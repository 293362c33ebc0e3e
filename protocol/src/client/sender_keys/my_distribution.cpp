/*
 * Creates, stores and uses the member's own sending chains. A chain starts in `generate`, is
 * packed by create_my_distr into the message that the share's row keeps, and is unpacked and
 * checked by parse_my_distr before each use. The encrypt and current-distribution jobs load it
 * under MUTEX and differ in the end: encrypting writes the advanced chain back, describing it does
 * not. Making a new chain touches no row and takes no lock.
 */
#include "protocol/src/client/sender_keys/my_distribution.h"

#include <algorithm>
#include <vector>

#include "common/src/random.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/sender_keys/job.h"

namespace zarnu_protocol::client::my_distribution {
namespace {

using error::Error;
using zarnu_common::Err;

boost::asio::awaitable<Result<std::pair<SenderKey, Bytes>>> create_distribution_message_body(SenderAddress address,
                                                                                             DistrId distr_id) {
  // The store starts empty, which makes the library create a new chain; given a filled store, as
  // in current_distribution_body, the same call describes the chain already there.
  SenderKey store;
  auto message = sender_keys::create_distribution_message(address, distr_id, store);
  if (!message) co_return Err(Error(message.error()));
  co_return std::pair{std::move(store), std::move(*message)};
}

// The share's own sending chain as stored; the caller holds MUTEX().
Result<ParsedMyDistr> load_my_distr(ShareId sid) {
  auto share = data::share::select(sid);
  if (!share) return Err(Error(std::move(share).error()));
  if (!*share) return Err(Error::data_inconsistency());
  return parse_my_distr((*share)->my_distr);
}

boost::asio::awaitable<Result<std::vector<Encrypted>>> encrypt_body(ShareId sid, std::vector<Bytes> plaintexts) {
  auto guard = co_await MUTEX().lock();
  auto parsed = load_my_distr(sid);
  if (!parsed) co_return Err(std::move(parsed).error());
  SenderKey store(parsed->record);
  std::vector<Encrypted> sealed;
  // One store serves the whole loop, so each encryption continues where the last stopped: from
  // iteration 5, three plaintexts use 5, 6 and 7 and the chain is stored at 8. A failure part way
  // returns before the write, so the row stays at 5 and the ciphertexts made so far are dropped.
  for (const auto& plaintext : plaintexts) {
    auto ciphertext = sender_keys::group_encrypt(parsed->address, parsed->distr_id, plaintext, store);
    if (!ciphertext) co_return Err(Error(ciphertext.error()));
    sealed.push_back({parsed->address.name, std::move(*ciphertext)});
  }
  // Packed after the loop, when `store` holds the final state. With no plaintexts the chain is
  // written back unmoved and the result is empty.
  auto advanced = create_my_distr(parsed->address.name, parsed->distr_id, store);
  if (auto written = data::share::update_my_distr(sid, std::move(advanced)); !written) {
    co_return Err(Error(std::move(written).error()));
  }
  co_return sealed;
}

boost::asio::awaitable<Result<messages::Distribution>> current_distribution_body(ShareId sid) {
  // Takes the mutex although it only reads, so the iteration it announces is not one that a
  // running encrypt job is about to move past.
  auto guard = co_await MUTEX().lock();
  auto parsed = load_my_distr(sid);
  if (!parsed) co_return Err(std::move(parsed).error());
  // The library describes the chain in the store as it stands; the copy it
  // saves back is the same record, and is dropped.
  SenderKey store(parsed->record);
  auto message = sender_keys::create_distribution_message(parsed->address, parsed->distr_id, store);
  if (!message) co_return Err(Error(message.error()));
  messages::Distribution distribution;
  distribution.set_sender(parsed->address.name);
  distribution.set_message(std::string(message->begin(), message->end()));
  co_return distribution;
}

}  // namespace

zarnu_common::AsyncMutex& MUTEX() {
  static zarnu_common::AsyncMutex mutex;
  return mutex;
}

boost::asio::awaitable<Result<std::pair<messages::Distribution, messages::MyDistribution>>> generate() {
  // The sender is kept as text and the distribution id as 16 raw bytes. `sender` stays a separate
  // copy because the address is moved into the job, while both messages below still need the name.
  const auto sender = zarnu_common::uuid_text(zarnu_common::random_uuid_v4());
  SenderAddress address{sender, 1};
  const DistrId distr_id = zarnu_common::random_uuid_v4();
  // No mutex: the chain is new and stored nowhere yet.
  auto created = co_await create_distribution_message(std::move(address), distr_id);
  if (!created) co_return Err(std::move(created).error());
  auto& [store, message] = *created;
  messages::Distribution distribution;
  distribution.set_sender(sender);
  distribution.set_message(std::string(message.begin(), message.end()));
  // The two halves share the sender name: the Distribution carries only the library's message,
  // while the MyDistribution carries the record that can encrypt.
  co_return std::pair{std::move(distribution), create_my_distr(sender, distr_id, store)};
}

boost::asio::awaitable<Result<std::pair<SenderKey, Bytes>>> create_distribution_message(SenderAddress address,
                                                                                        DistrId distr_id) {
  auto make = [address = std::move(address), distr_id] { return create_distribution_message_body(address, distr_id); };
  co_return co_await sender_keys::run_job(std::move(make));
}

messages::MyDistribution create_my_distr(const std::string& sender, const DistrId& distr_id, const SenderKey& store) {
  messages::MyDistribution my_distr;
  my_distr.set_sender(sender);
  my_distr.set_distr_id(std::string(distr_id.begin(), distr_id.end()));
  const auto& record = store.record().value();
  my_distr.set_sender_key(std::string(record.begin(), record.end()));
  return my_distr;
}

Result<ParsedMyDistr> parse_my_distr(const messages::MyDistribution& my_distr) {
  ParsedMyDistr parsed;
  parsed.address = SenderAddress{my_distr.sender(), 1};
  // The length must match before the copy, which writes into a fixed 16-byte array: 20 bytes would
  // run 4 past its end, and 12 would leave the last 4 zero and name a different id.
  if (my_distr.distr_id().size() != parsed.distr_id.size()) return Err(Error::data_conversion());
  std::copy(my_distr.distr_id().begin(), my_distr.distr_id().end(), parsed.distr_id.begin());
  parsed.record.assign(my_distr.sender_key().begin(), my_distr.sender_key().end());
  if (auto checked = sender_keys::check_record(parsed.record, sender_keys::RecordKind::Sending); !checked) {
    return Err(Error(checked.error()));
  }
  return parsed;
}

boost::asio::awaitable<Result<Encrypted>> encrypt(ShareId sid, Bytes plaintext) {
  std::vector<Bytes> one;
  one.push_back(std::move(plaintext));
  auto sealed = co_await encrypt_all(sid, std::move(one));
  if (!sealed) co_return Err(std::move(sealed).error());
  // A successful encrypt_all gives one result per plaintext, so front() exists here.
  co_return std::move(sealed->front());
}

boost::asio::awaitable<Result<std::vector<Encrypted>>> encrypt_all(ShareId sid, std::vector<Bytes> plaintexts) {
  auto make = [sid, plaintexts = std::move(plaintexts)] { return encrypt_body(sid, plaintexts); };
  co_return co_await sender_keys::run_job(std::move(make));
}

boost::asio::awaitable<Result<messages::Distribution>> current_distribution(ShareId sid) {
  auto make = [sid] { return current_distribution_body(sid); };
  co_return co_await sender_keys::run_job(std::move(make));
}

}  // namespace zarnu_protocol::client::my_distribution
