// Sender keys, the group cipher of the Signal protocol, on
// libsignal-protocol-c: making a sending chain and its public distribution
// message, turning a distribution message into a receiving record, and
// encrypting and decrypting group messages.
//
// Every operation works on exactly one serialised sender-key record held
// in a `SenderKey`: the caller reads one record (or none) from wherever it
// keeps records, lets an operation work on it, and writes the record back.
// Operations are synchronous and CPU-bound; run them off the asynchronous
// workers. Each call builds its own library context, so calls on different
// stores may run on any threads at once; one store is not for two threads.
//
// Byte forms are the scheme's own: a distribution message holds the chain
// id, iteration, chain key and public signing key; a sender-key message the
// chain id, iteration, AES-256-CBC ciphertext and signature. Neither holds
// the distribution id, which names a chain only locally.
//
// A receiving chain steps at most 25,000 messages ahead of where it stands
// (the library itself goes 2,000; the rest is stepped here, for a message
// whose signature holds), and a record keeps at most 2,000 keys of skipped
// messages, those of the last ones skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/src/result.h"

namespace zarnu_protocol::client::sender_keys {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

// A refusal of the library, or of the record checks below: the library's
// error code and what went wrong.
struct LibraryError {
  int code = 0;
  std::string message;
};

template <typename T>
using Result = zarnu_common::Result<T, LibraryError>;
using Status = Result<zarnu_common::Unit>;

// Where the library files a chain: the sender's name and a device.
struct SenderAddress {
  std::string name;
  std::int32_t device_id = 1;
};

// A store of at most one serialised sender-key record. The library's saves
// replace it and its loads return it, whatever sender, device or
// distribution id they name.
class SenderKey {
 public:
  SenderKey() = default;
  explicit SenderKey(Bytes record) : record_(std::move(record)) {}

  void save(BytesView record) { record_.emplace(record.begin(), record.end()); }
  const std::optional<Bytes>& record() const { return record_; }

 private:
  std::optional<Bytes> record_;
};

// Which half of a chain a record must hold.
enum class RecordKind {
  // A receiving copy: chain key and public signing key.
  Receiving,
  // The owner's chain: the private signing key as well.
  Sending,
};

// Reads `record` as a serialised sender-key record holding a usable chain
// of `kind`. The library itself reads empty records and records with chain
// keys of any length without complaint; those are refused here.
Status check_record(BytesView record, RecordKind kind);

// Starts a new chain in the empty `store` and returns its distribution
// message. With a sending record in `store`, the message describes that
// chain as it stands: whoever processes it opens the chain's messages from
// its current iteration on.
Result<Bytes> create_distribution_message(const SenderAddress& address, BytesView distr_id, SenderKey& store);

// Checks that `message` reads as a distribution message.
Status check_distribution_message(BytesView message);

// Adds a receiving chain from the distribution `message` to the record in
// `store` (a new record when the store is empty).
Status process_distribution_message(const SenderAddress& address, BytesView message, SenderKey& store);

// Encrypts under the sending chain in `store` and advances it by one.
Result<Bytes> group_encrypt(const SenderAddress& address, BytesView distr_id, BytesView plaintext, SenderKey& store);

// Decrypts a sender-key message with the receiving record in `store` and
// advances the record past it.
Result<Bytes> group_decrypt(const SenderAddress& address, BytesView ciphertext, SenderKey& store);

// Whether `error`, from group_decrypt, says that the message's iteration is
// used up in the record: opened before, or older than the record's start.
bool is_used_iteration(const LibraryError& error);

// The iteration a sender-key message was sealed at, read without a key:
// the position in its chain that it used up.
Result<std::uint32_t> message_iteration(BytesView ciphertext);

}  // namespace zarnu_protocol::client::sender_keys
