/*
 * Plays one group member in memory, sealing outgoing events and opening those of others.
 * Construction derives the group secrets and starts the member's own sender-key chain. Outgoing
 * changes pass through sealed_event, which moves that chain forward, and event_of, which wraps the
 * ciphertext. Incoming events go through read, which keeps a separate chain record for each sender
 * and needs that sender's announcement before it can open a change.
 */
#include "tests/support/test_member.h"

#include <stdexcept>

#include "common/src/random.h"
#include "protocol/src/client/commands/files/sync/announcement.h"

namespace zarnu::testing {
namespace {

namespace keys = zarnu_protocol::client::sender_keys;
namespace messages = zarnu_protocol::client::messages;
namespace sync = zarnu_protocol::client::commands::files::sync;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Turns a failed result into an exception carrying `what` and the error's message, so callers can
// dereference the returned value without a check of their own.
template <typename T>
T must(T result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  return result;
}

std::string random_text(std::size_t size) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::uint8_t> bytes(size);
  zarnu_common::random_bytes(bytes);
  std::string out;
  // The remainder runs from 0 to 61, so the terminating null is never picked; byte 255, for
  // example, gives index 7, 'H'.
  for (auto byte : bytes) out.push_back(kLetters[byte % 62]);
  return out;
}

}  // namespace

TestMember::TestMember(const std::array<std::uint8_t, 32>& master)
    : group_(groupcred::GroupSecretParams::derive(groupcred::GroupMasterKey(master))),
      sender_(zarnu_common::uuid_text(zarnu_common::random_uuid_v4())),
      distr_id_(zarnu_common::random_uuid_v4()),
      aci_(zarnu_common::random_array<16>()) {
  (void)must(keys::create_distribution_message({sender_, 1}, distr_id_, chain_), "new chain");
}

messages::Distribution TestMember::distribution() {
  // Works on a copy of the record, so making a distribution leaves chain_ as it was.
  keys::SenderKey copy(*chain_.record());
  auto message = must(keys::create_distribution_message({sender_, 1}, distr_id_, copy), "distribution");
  messages::Distribution distr;
  distr.set_sender(sender_);
  distr.set_message(text(*message));
  return distr;
}

TestMember::RequestEvent TestMember::announcement() { return announcement_as(sender_, distribution()); }

TestMember::RequestEvent TestMember::announcement_as(const std::string& sender, const messages::Distribution& distr) {
  RequestEvent event;
  event.set_sender(sender);
  event.set_content(text(sync::seal_announcement(group_, distr)));
  event.set_action(sync::kAnnouncementAction);
  return event;
}

TestMember::RequestEvent TestMember::change_event(Change change) {
  // Only an empty uid is replaced by this member's ACI, so a test can set another uid beforehand
  // and have it sealed unchanged.
  if (change.uid().empty()) change.set_uid(std::string(aci_.begin(), aci_.end()));
  messages::Event event;
  *event.mutable_change() = std::move(change);
  return sealed_event(messages::encode(event));
}

TestMember::RequestEvent TestMember::sealed_event(const Bytes& plaintext) {
  // Saved before encrypting, because group_encrypt advances chain_. After two calls, previous_
  // holds the state between them, so only the latest event can be replayed.
  previous_ = *chain_.record();
  return event_of(*must(keys::group_encrypt({sender_, 1}, distr_id_, plaintext, chain_), "encrypt"));
}

TestMember::RequestEvent TestMember::replayed_event(const Bytes& plaintext) {
  if (!previous_) throw std::runtime_error("nothing sealed yet");
  // Encrypts from a copy of the saved state: chain_ and previous_ stay put, so repeated replays
  // all start at the same point and the next sealed_event carries on normally.
  keys::SenderKey earlier(*previous_);
  return event_of(*must(keys::group_encrypt({sender_, 1}, distr_id_, plaintext, earlier), "encrypt"));
}

TestMember::RequestEvent TestMember::event_of(const Bytes& ciphertext) const {
  RequestEvent event;
  event.set_sender(sender_);
  event.set_content(text(ciphertext));
  event.set_action(sync::kChangeAction);
  return event;
}

TestMember::Change TestMember::new_change(const std::string& path, std::uint64_t size, std::uint64_t timestamp) {
  Change change;
  change.set_path(path);
  change.set_vid(random_text(8));
  // The cid is random text, not computed from any content.
  change.set_cid("bafk" + random_text(40));
  const auto key = zarnu_common::random_array<32>();
  change.set_key(std::string(key.begin(), key.end()));
  change.set_size(size);
  change.set_timestamp(timestamp);
  return change;
}

std::optional<TestMember::Change> TestMember::read(const ResponseEvent& event, std::uint64_t action) {
  const Bytes content(event.content().begin(), event.content().end());
  if (action == sync::kAnnouncementAction) {
    auto distr = sync::open_announcement(group_, content);
    // The sealed sender must match the event's outer one, and a sender already known keeps its
    // stored chain, so a repeated announcement cannot reset it.
    if (!distr || distr->sender() != event.sender() || received_.contains(event.sender())) return std::nullopt;
    keys::SenderKey store;
    const Bytes message(distr->message().begin(), distr->message().end());
    if (!keys::process_distribution_message({event.sender(), 1}, message, store)) return std::nullopt;
    received_[event.sender()] = *store.record();
    // An accepted announcement also returns nothing; its effect is the stored record.
    return std::nullopt;
  }
  auto known = received_.find(event.sender());
  if (known == received_.end()) return std::nullopt;
  keys::SenderKey store(known->second);
  auto plaintext = keys::group_decrypt({event.sender(), 1}, content, store);
  if (!plaintext) return std::nullopt;
  // Stored once decryption succeeds and before decoding, so a plaintext that does not decode still
  // moves the sender's chain, while a failed decryption leaves it alone.
  known->second = *store.record();
  auto decoded = messages::decode_event(*plaintext);
  if (!decoded) return std::nullopt;
  return decoded->change();
}

}  // namespace zarnu::testing
