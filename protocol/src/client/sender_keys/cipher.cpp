#include "protocol/src/client/sender_keys/cipher.h"

#include <signal/curve.h>
#include <signal/protocol.h>
#include <signal/sender_key.h>
#include <signal/sender_key_record.h>
#include <signal/sender_key_state.h>

#include <string_view>
#include <utility>

#include "protocol/src/client/sender_keys/crypto_provider.h"
#include "protocol/src/client/sender_keys/signal_handles.h"

namespace zarnu_protocol::client::sender_keys {
namespace {

using zarnu_common::Err;
using zarnu_common::Unit;

// Chain keys of the scheme are HMAC-SHA256 keys of 32 bytes.
constexpr std::size_t kChainKeySize = 32;

std::string_view code_text(int code) {
  switch (code) {
    case SG_ERR_NOMEM: return "out of memory";
    case SG_ERR_INVAL: return "invalid argument";
    case SG_ERR_DUPLICATE_MESSAGE: return "duplicate message";
    case SG_ERR_INVALID_KEY: return "invalid key";
    case SG_ERR_INVALID_KEY_ID: return "unknown key id";
    case SG_ERR_INVALID_MAC: return "invalid MAC";
    case SG_ERR_INVALID_MESSAGE: return "invalid message";
    case SG_ERR_INVALID_VERSION: return "unsupported message version";
    case SG_ERR_LEGACY_MESSAGE: return "legacy message";
    case SG_ERR_NO_SESSION: return "no sender key";
    case SG_ERR_INVALID_PROTO_BUF: return "malformed protobuf";
    default: return "library error";
  }
}

// One library context with the OpenSSL provider, and a store context whose
// sender-key store is one `SenderKey`. Holds what the library logged, since
// the reason for a failure reaches us only as a log line.
class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // `store` may be null for operations that only parse.
  int open(SenderKey* store) {
    signal_context* context = nullptr;
    if (int rc = signal_context_create(&context, this); rc < 0) return rc;
    context_.reset(context);
    if (int rc = signal_context_set_crypto_provider(context, &openssl_crypto_provider()); rc < 0) return rc;
    if (int rc = signal_context_set_log_function(context, &Library::log); rc < 0) return rc;
    if (store == nullptr) return SG_SUCCESS;
    signal_protocol_store_context* store_context = nullptr;
    if (int rc = signal_protocol_store_context_create(&store_context, context); rc < 0) return rc;
    store_context_.reset(store_context);
    signal_protocol_sender_key_store callbacks{};
    callbacks.store_sender_key = &Library::save;
    callbacks.load_sender_key = &Library::load;
    callbacks.user_data = store;
    return signal_protocol_store_context_set_sender_key_store(store_context, &callbacks);
  }

  signal_context* context() const { return context_.get(); }
  signal_protocol_store_context* store() const { return store_context_.get(); }

  // `what` names the object the library could not read, if that was it.
  LibraryError error(int code, std::string_view what = {}) const {
    std::string message(what.empty() ? std::string() : "malformed " + std::string(what) + ": ");
    message += code_text(code);
    if (!logged_.empty()) message += ": " + logged_;
    return {code, std::move(message)};
  }

 private:
  static void log(int level, const char* message, size_t len, void* user_data) {
    if (level > SG_LOG_WARNING) return;
    static_cast<Library*>(user_data)->logged_.assign(message, len);
  }

  static int save(const signal_protocol_sender_key_name*, uint8_t* record, size_t record_len, uint8_t*, size_t,
                  void* user_data) {
    static_cast<SenderKey*>(user_data)->save(BytesView(record, record_len));
    return SG_SUCCESS;
  }

  static int load(signal_buffer** record, signal_buffer**, const signal_protocol_sender_key_name*, void* user_data) {
    const auto& held = static_cast<SenderKey*>(user_data)->record();
    if (!held) return 0;
    *record = signal_buffer_create(held->data(), held->size());
    return *record != nullptr ? 1 : SG_ERR_NOMEM;
  }

  ContextHandle context_;
  StoreContextHandle store_context_;
  std::string logged_;
};

LibraryError refusal(int code, std::string message) { return {code, std::move(message)}; }

// The library prints names with %s, so every name it gets ends in a NUL:
// the distribution id goes in as hexadecimal text.
std::string group_id_text(BytesView distr_id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : distr_id) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

signal_protocol_sender_key_name key_name(const std::string& group_id, const SenderAddress& address) {
  return {group_id.c_str(), group_id.size(), {address.name.c_str(), address.name.size(), address.device_id}};
}

Bytes to_bytes(const signal_buffer* buffer) {
  const auto* data = signal_buffer_const_data(buffer);
  return Bytes(data, data + signal_buffer_len(buffer));
}

// The library wants a pointer even for no bytes.
const uint8_t* data_of(BytesView bytes) {
  static const uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

Result<Ref<sender_key_message>> read_message(const Library& library, BytesView bytes) {
  sender_key_message* raw = nullptr;
  if (int rc = sender_key_message_deserialize(&raw, data_of(bytes), bytes.size(), library.context()); rc < 0) {
    return Err(library.error(rc, "sender-key message"));
  }
  return Ref<sender_key_message>(raw);
}

// The library takes chain keys of any length from a distribution message.
Result<Ref<sender_key_distribution_message>> read_distribution(const Library& library, BytesView bytes) {
  sender_key_distribution_message* raw = nullptr;
  if (int rc = sender_key_distribution_message_deserialize(&raw, data_of(bytes), bytes.size(), library.context());
      rc < 0) {
    return Err(library.error(rc, "distribution message"));
  }
  Ref<sender_key_distribution_message> parsed(raw);
  if (signal_buffer_len(sender_key_distribution_message_get_chain_key(parsed.get())) != kChainKeySize) {
    return Err(refusal(SG_ERR_INVALID_KEY, "distribution message holds no valid chain key"));
  }
  return parsed;
}

// The library steps a receiving chain at most this far ahead of where it
// stands; a member that missed more of a sender's messages (a long absence
// beside a large import) would never open that sender's messages again.
constexpr std::uint32_t kLibraryReach = 2000;
constexpr std::uint32_t kMaxAhead = 25000;

// The record in `store` with the chain of `message` stepped to within the
// library's reach of the message, when it stands further behind than that
// and no further than kMaxAhead; nothing when the library can take the
// message as the record is (or refuses it with its own reasons). The
// chain moves only for a message its sender signed: a forged one must not
// make the sender's real messages unreadable. Keys of the iterations
// stepped over are not kept: the library's own steps keep the 2,000 keys
// the record holds at most, and they would push these out.
Result<std::optional<Bytes>> stepped_record(const Library& library, sender_key_message* message,
                                            const SenderKey& store) {
  const auto& held = store.record();
  if (!held) return std::optional<Bytes>();
  sender_key_record* raw_record = nullptr;
  if (sender_key_record_deserialize(&raw_record, data_of(*held), held->size(), library.context()) < 0) {
    return std::optional<Bytes>();
  }
  Ref<sender_key_record> record(raw_record);
  sender_key_state* state = nullptr;
  if (sender_key_record_get_sender_key_state_by_id(record.get(), &state, sender_key_message_get_key_id(message)) < 0 ||
      state == nullptr) {
    return std::optional<Bytes>();
  }
  sender_chain_key* chain = sender_key_state_get_chain_key(state);
  const std::uint32_t iteration = sender_key_message_get_iteration(message);
  const std::uint32_t at = sender_chain_key_get_iteration(chain);
  if (iteration <= at || iteration - at <= kLibraryReach) return std::optional<Bytes>();
  if (sender_key_message_verify_signature(message, sender_key_state_get_signing_key_public(state)) < 0) {
    return std::optional<Bytes>();
  }
  if (iteration - at > kMaxAhead) {
    return Err(refusal(SG_ERR_INVALID_MESSAGE,
                       "invalid message: over " + std::to_string(kMaxAhead) + " messages into the future"));
  }
  Ref<sender_chain_key> next;
  for (std::uint32_t i = at; i < iteration - kLibraryReach; ++i) {
    sender_chain_key* raw_next = nullptr;
    if (int rc = sender_chain_key_create_next(next ? next.get() : chain, &raw_next); rc < 0) {
      return Err(library.error(rc));
    }
    next.reset(raw_next);
  }
  sender_key_state_set_chain_key(state, next.get());
  signal_buffer* raw_serialized = nullptr;
  if (int rc = sender_key_record_serialize(&raw_serialized, record.get()); rc < 0) return Err(library.error(rc));
  Buffer serialized(raw_serialized);
  return std::optional<Bytes>(to_bytes(serialized.get()));
}

}  // namespace

Status check_record(BytesView record, RecordKind kind) {
  Library library;
  if (int rc = library.open(nullptr); rc < 0) return Err(library.error(rc));
  sender_key_record* raw = nullptr;
  if (int rc = sender_key_record_deserialize(&raw, data_of(record), record.size(), library.context()); rc < 0) {
    return Err(library.error(rc, "sender-key record"));
  }
  Ref<sender_key_record> parsed(raw);
  sender_key_state* state = nullptr;
  if (sender_key_record_is_empty(parsed.get()) || sender_key_record_get_sender_key_state(parsed.get(), &state) < 0 ||
      state == nullptr) {
    return Err(refusal(SG_ERR_INVALID_PROTO_BUF, "record holds no chain"));
  }
  sender_chain_key* chain_key = sender_key_state_get_chain_key(state);
  if (chain_key == nullptr || signal_buffer_len(sender_chain_key_get_seed(chain_key)) != kChainKeySize) {
    return Err(refusal(SG_ERR_INVALID_KEY, "record holds no valid chain key"));
  }
  if (sender_key_state_get_signing_key_public(state) == nullptr) {
    return Err(refusal(SG_ERR_INVALID_KEY, "record holds no signing key"));
  }
  if (kind == RecordKind::Receiving) return Unit{};
  // A damaged private key still signs, and every member would then throw
  // away what it signed: it has to be the public key's partner.
  const ec_private_key* private_key = sender_key_state_get_signing_key_private(state);
  if (private_key == nullptr) return Err(refusal(SG_ERR_INVALID_KEY, "record holds no private signing key"));
  ec_public_key* raw_derived = nullptr;
  if (int rc = curve_generate_public_key(&raw_derived, private_key); rc < 0) return Err(library.error(rc));
  Ref<ec_public_key> derived(raw_derived);
  if (ec_public_key_compare(derived.get(), sender_key_state_get_signing_key_public(state)) != 0) {
    return Err(refusal(SG_ERR_INVALID_KEY, "record's signing keys do not match"));
  }
  return Unit{};
}

Result<Bytes> create_distribution_message(const SenderAddress& address, BytesView distr_id, SenderKey& store) {
  Library library;
  if (int rc = library.open(&store); rc < 0) return Err(library.error(rc));
  group_session_builder* raw_builder = nullptr;
  if (int rc = group_session_builder_create(&raw_builder, library.store(), library.context()); rc < 0) {
    return Err(library.error(rc));
  }
  SessionBuilderHandle builder(raw_builder);
  const auto group_id = group_id_text(distr_id);
  const auto name = key_name(group_id, address);
  sender_key_distribution_message* raw_message = nullptr;
  if (int rc = group_session_builder_create_session(builder.get(), &raw_message, &name); rc < 0) {
    return Err(library.error(rc));
  }
  Ref<sender_key_distribution_message> message(raw_message);
  // A distribution message is a ciphertext message of the library's own
  // kind, which carries the serialised form.
  return to_bytes(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(message.get())));
}

Status check_distribution_message(BytesView message) {
  Library library;
  if (int rc = library.open(nullptr); rc < 0) return Err(library.error(rc));
  auto parsed = read_distribution(library, message);
  if (!parsed) return Err(std::move(parsed).error());
  return Unit{};
}

Status process_distribution_message(const SenderAddress& address, BytesView message, SenderKey& store) {
  Library library;
  if (int rc = library.open(&store); rc < 0) return Err(library.error(rc));
  auto parsed = read_distribution(library, message);
  if (!parsed) return Err(std::move(parsed).error());
  group_session_builder* raw_builder = nullptr;
  if (int rc = group_session_builder_create(&raw_builder, library.store(), library.context()); rc < 0) {
    return Err(library.error(rc));
  }
  SessionBuilderHandle builder(raw_builder);
  const std::string group_id;
  const auto name = key_name(group_id, address);
  if (int rc = group_session_builder_process_session(builder.get(), &name, parsed->get()); rc < 0) {
    return Err(library.error(rc));
  }
  return Unit{};
}

Result<Bytes> group_encrypt(const SenderAddress& address, BytesView distr_id, BytesView plaintext, SenderKey& store) {
  Library library;
  if (int rc = library.open(&store); rc < 0) return Err(library.error(rc));
  const auto group_id = group_id_text(distr_id);
  const auto name = key_name(group_id, address);
  group_cipher* raw_cipher = nullptr;
  if (int rc = group_cipher_create(&raw_cipher, library.store(), &name, library.context()); rc < 0) {
    return Err(library.error(rc));
  }
  GroupCipherHandle cipher(raw_cipher);
  ciphertext_message* raw_message = nullptr;
  if (int rc = group_cipher_encrypt(cipher.get(), data_of(plaintext), plaintext.size(), &raw_message); rc < 0) {
    return Err(library.error(rc));
  }
  Ref<ciphertext_message> message(raw_message);
  return to_bytes(ciphertext_message_get_serialized(message.get()));
}

namespace {

// The library's own decryption: the record in `store` advanced on success,
// untouched on failure.
Result<Bytes> library_decrypt(const SenderAddress& address, BytesView ciphertext, SenderKey& store) {
  Library library;
  if (int rc = library.open(&store); rc < 0) return Err(library.error(rc));
  auto message = read_message(library, ciphertext);
  if (!message) return Err(std::move(message).error());
  const std::string group_id;
  const auto name = key_name(group_id, address);
  group_cipher* raw_cipher = nullptr;
  if (int rc = group_cipher_create(&raw_cipher, library.store(), &name, library.context()); rc < 0) {
    return Err(library.error(rc));
  }
  GroupCipherHandle cipher(raw_cipher);
  signal_buffer* raw_plaintext = nullptr;
  if (int rc = group_cipher_decrypt(cipher.get(), message->get(), nullptr, &raw_plaintext); rc < 0) {
    return Err(library.error(rc));
  }
  Buffer plaintext(raw_plaintext);
  return to_bytes(plaintext.get());
}

}  // namespace

Result<Bytes> group_decrypt(const SenderAddress& address, BytesView ciphertext, SenderKey& store) {
  auto opened = library_decrypt(address, ciphertext, store);
  // The library calls a message too far ahead an invalid one; only then is
  // the chain worth stepping, and every other message costs nothing more.
  if (opened || opened.error().code != SG_ERR_INVALID_MESSAGE) return opened;
  Library parsing;
  if (int rc = parsing.open(nullptr); rc < 0) return opened;
  auto message = read_message(parsing, ciphertext);
  if (!message) return opened;
  auto record = stepped_record(parsing, message->get(), store);
  if (!record) return Err(std::move(record).error());
  if (!*record) return opened;
  // The stepped chain becomes the store's only if the message then opens.
  SenderKey stepped(std::move(**record));
  auto again = library_decrypt(address, ciphertext, stepped);
  if (again) store.save(*stepped.record());
  return again;
}

bool is_used_iteration(const LibraryError& error) { return error.code == SG_ERR_DUPLICATE_MESSAGE; }

Result<std::uint32_t> message_iteration(BytesView ciphertext) {
  Library library;
  if (int rc = library.open(nullptr); rc < 0) return Err(library.error(rc));
  auto message = read_message(library, ciphertext);
  if (!message) return Err(std::move(message).error());
  return sender_key_message_get_iteration(message->get());
}

}  // namespace zarnu_protocol::client::sender_keys
