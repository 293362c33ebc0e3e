// The member's own sender-key chains, one per share: making a new chain,
// the private record that describes it (`MyDistribution`, kept in
// client_share `my_distr`), and the encrypt job that seals one change event
// under it.
//
// `MUTEX` serialises every read-modify-write of `my_distr` in the process,
// so two encryptions never start from the same iteration, for one share or
// several. Only the encrypt job takes it; it never takes the receiving
// chains' mutex (distribution.h) as well.
//
// Every job runs on the blocking pool (job.h); callers just await it.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/src/async_lock.h"
#include "protocol/src/client/error.h"
#include "protocol/src/client/messages/messages.h"
#include "protocol/src/client/sender_keys/cipher.h"

namespace zarnu_protocol::client::my_distribution {

using Bytes = sender_keys::Bytes;
using SenderAddress = sender_keys::SenderAddress;
using SenderKey = sender_keys::SenderKey;
using DistrId = std::array<std::uint8_t, 16>;
using ShareId = std::array<std::uint8_t, 32>;

// Process-wide, made on first use.
zarnu_common::AsyncMutex& MUTEX();

// A new chain: new random sender and distribution id, new chain key and
// signing key pair. Stores nothing; the caller keeps the `MyDistribution`
// and hands out the `Distribution`.
boost::asio::awaitable<Result<std::pair<messages::Distribution, messages::MyDistribution>>> generate();

// The job that starts a chain for (address, distr_id) in an empty store:
// the store with the chain's record, and its distribution message.
boost::asio::awaitable<Result<std::pair<SenderKey, Bytes>>> create_distribution_message(SenderAddress address,
                                                                                        DistrId distr_id);

// `MyDistribution` {sender, distr_id, the store's record}. The store must
// hold a record: callers make it right after the library wrote one.
messages::MyDistribution create_my_distr(const std::string& sender, const DistrId& distr_id, const SenderKey& store);

struct ParsedMyDistr {
  SenderAddress address;
  DistrId distr_id{};
  // Checked: a sending chain that the library can use.
  Bytes record;
};

// E30002 when `distr_id` is not 16 bytes (checked first), E30010 when
// `sender_key` is no usable sending record. Any sender text is taken.
Result<ParsedMyDistr> parse_my_distr(const messages::MyDistribution& my_distr);

struct Encrypted {
  std::string sender;
  Bytes ciphertext;
};

// The encrypt job: seals `plaintext` under the member's chain for share
// `sid` and advances the chain by one. The advanced chain is stored before
// the ciphertext is returned, so no ciphertext leaves whose iteration is
// not already recorded as used; when it cannot be stored the ciphertext is
// dropped and the row keeps its earlier chain.
boost::asio::awaitable<Result<Encrypted>> encrypt(ShareId sid, Bytes plaintext);
// The same for several plaintexts in one job, in order, at consecutive
// iterations: the chain is stored once, advanced past all of them, before
// any ciphertext is returned; on any failure none is.
boost::asio::awaitable<Result<std::vector<Encrypted>>> encrypt_all(ShareId sid, std::vector<Bytes> plaintexts);

// The member's `Distribution` for share `sid` as its chain stands now,
// under `MUTEX`: what a push announces to the share, so that members who
// joined after this one open its events from this iteration on. Writes
// nothing. Fails like the encrypt job's reading steps (E30000, E30001,
// E30002, E30010).
boost::asio::awaitable<Result<messages::Distribution>> current_distribution(ShareId sid);

}  // namespace zarnu_protocol::client::my_distribution
