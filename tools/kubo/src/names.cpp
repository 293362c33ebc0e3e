/*
 * Creates, checks and selects signed name records. publish signs a value with a sequence number
 * one above the best record known and stores it locally before offering it to the network; lookup
 * returns the best record that has not expired. Both go through best(), which passes local and
 * network copies alike through decode_record, so an altered record from either place is dropped.
 * encode_record and decode_record must agree on signed_bytes, or no signature verifies.
 */
#include "tools/kubo/src/names.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/src/json_reader.h"
#include "libp2p/src/multibase.h"
#include "tools/kubo/src/errors.h"
#include "tools/kubo/src/files_util.h"

namespace zarnu_kubo {

namespace fs = std::filesystem;
using libp2p::multibase::Base;

namespace {

// Bound on the size of the local copy that is read.
constexpr std::size_t kMaxRecord = 64 * 1024;

// Big-endian, eight bytes whatever the value: 258 becomes six zero bytes, then 1 and 2.
void put_u64(libp2p::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// What the signature covers: every field, each length-framed, after a
// label that keeps these signatures apart from any other use of the key.
libp2p::Bytes signed_bytes(const NameRecord& r) {
  const std::string_view label = "ipns-record:";
  libp2p::Bytes out(label.begin(), label.end());
  put_u64(out, r.value.size());
  out.insert(out.end(), r.value.begin(), r.value.end());
  put_u64(out, r.sequence);
  put_u64(out, static_cast<std::uint64_t>(r.eol_ns));
  put_u64(out, static_cast<std::uint64_t>(r.ttl_ns));
  return out;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sequence 5 beats sequence 4 even when the latter lasts longer; the expiry decides only between
// equal sequences.
bool better(const NameRecord& a, const NameRecord& b) {
  if (a.sequence != b.sequence) return a.sequence > b.sequence;
  return a.eol_ns > b.eol_ns;
}

}  // namespace

std::string encode_record(const NameRecord& r, const libp2p::Ed25519PrivateKey& key) {
  nlohmann::ordered_json j;
  j["Value"] = r.value;
  j["Sequence"] = r.sequence;
  j["Validity"] = r.eol_ns;
  j["TTL"] = r.ttl_ns;
  j["PublicKey"] = libp2p::multibase::encode_raw(Base::Base64Pad, key.public_key().encode());
  j["Signature"] = libp2p::multibase::encode_raw(Base::Base64Pad, key.sign(signed_bytes(r)));
  return j.dump();
}

std::optional<NameRecord> decode_record(std::string_view text, const libp2p::PeerId& name) {
  auto parsed = zarnu_common::json::parse(text, false);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  // A missing field or one of the wrong type throws here and ends as no record.
  try {
    NameRecord r;
    r.value = j.at("Value").get<std::string>();
    r.sequence = j.at("Sequence").get<std::uint64_t>();
    r.eol_ns = j.at("Validity").get<std::int64_t>();
    r.ttl_ns = j.at("TTL").get<std::int64_t>();
    auto key_bytes = libp2p::multibase::decode_raw(Base::Base64Pad, j.at("PublicKey").get<std::string>());
    auto signature = libp2p::multibase::decode_raw(Base::Base64Pad, j.at("Signature").get<std::string>());
    if (!key_bytes || !signature) return std::nullopt;
    auto key = libp2p::PublicKey::decode(*key_bytes);
    // The key comes from the record itself, so it proves nothing until it is shown to belong to
    // the name asked for.
    if (!key || !name.matches(*key)) return std::nullopt;
    // The signed bytes are rebuilt from the decoded fields, so formatting and extra JSON fields do
    // not affect the check.
    if (!key->verify(signed_bytes(r), *signature)) return std::nullopt;
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<NameRecord> NameSystem::best(const libp2p::PeerId& name, bool valid_now) const {
  std::optional<NameRecord> best;
  const auto consider = [&](const std::optional<std::string>& text) {
    if (!text) return;
    auto record = decode_record(*text, name);
    if (!record || (valid_now && record->eol_ns <= now_ns())) return;
    // On a full tie the record considered first stays, which is the local one.
    if (!best || better(*record, *best)) best = std::move(record);
  };
  try {
    consider(read_file(dir_ / name.to_base58(), kMaxRecord));
  } catch (const std::system_error&) {
    // An unreadable local copy is as good as none; the network may have it.
  }
  if (network_) consider(network_->get_record(name));
  return best;
}

NameRecord NameSystem::publish(const libp2p::Ed25519PrivateKey& key, const std::string& value, std::int64_t lifetime_ns,
                               std::int64_t ttl_ns) {
  // Held from reading the previous record to storing the new one; otherwise two publications could
  // take the same sequence number.
  const std::lock_guard lock(publish_mutex_);
  const auto name = libp2p::PeerId::from_public_key(key.public_key());
  NameRecord record;
  record.value = value;
  // Expired records count here, so numbering goes on after a lapse: after 4 comes 5. A name
  // without a record starts at 0.
  if (auto previous = best(name, false)) record.sequence = previous->sequence + 1;
  const std::int64_t now = now_ns();
  // A lifetime that would overflow the sum is cut to the largest time instead of wrapping into the
  // past.
  record.eol_ns = lifetime_ns > std::numeric_limits<std::int64_t>::max() - now
                      ? std::numeric_limits<std::int64_t>::max()
                      : now + lifetime_ns;
  record.ttl_ns = ttl_ns;
  const std::string text = encode_record(record, key);
  try {
    fs::create_directories(dir_);
    write_file_atomic(dir_ / name.to_base58(), text);
    if (network_) network_->put_record(name, text);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  return record;
}

std::optional<NameRecord> NameSystem::lookup(const libp2p::PeerId& name) const { return best(name, true); }

}  // namespace zarnu_kubo
