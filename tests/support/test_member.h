// A member of a share that exists only in a test: it holds the share's
// master key and a sender-key chain of its own in memory (no "data" file,
// no daemon), and crafts the events a member pushes, well-formed or not,
// and reads the events others pushed. Tests hand its events to a keeper
// with permissions of their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "groupcred/src/group_params.h"
#include "protocol/src/client/messages/messages.h"
#include "protocol/src/client/sender_keys/cipher.h"
#include "protocol/src/p2p/messages.h"

namespace zarnu::testing {

class TestMember {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Change = zarnu_protocol::client::messages::Change;
  using RequestEvent = zarnu_protocol::p2p::Request::Event;
  using ResponseEvent = zarnu_protocol::p2p::Response::Event;

  // A member of the share of `master`, with a new chain and a new ACI.
  explicit TestMember(const std::array<std::uint8_t, 32>& master);

  const std::string& sender() const { return sender_; }
  const std::array<std::uint8_t, 16>& aci() const { return aci_; }
  const groupcred::GroupSecretParams& group() const { return group_; }
  // The chain as it stands.
  zarnu_protocol::client::messages::Distribution distribution();

  // Action 1: the distribution, sealed under the share's key, sent as
  // `sender` (a member may claim another's name).
  RequestEvent announcement();
  RequestEvent announcement_as(const std::string& sender, const zarnu_protocol::client::messages::Distribution& distr);
  // Action 2: a change (uid and timestamp filled in when left empty),
  // sealed under the chain, which advances.
  RequestEvent change_event(Change change);
  // Action 2 holding whatever plaintext (garbage, an Event without change).
  RequestEvent sealed_event(const Bytes& plaintext);
  // Action 2 at an iteration the chain used already (a replay, but with
  // new bytes, so that the keeper stores it).
  RequestEvent replayed_event(const Bytes& plaintext);

  // A change of a file at `path` with new vid, cid and key.
  static Change new_change(const std::string& path, std::uint64_t size, std::uint64_t timestamp);

  // Reads an event of another member: stores an announcement of a sender
  // not known yet, opens a change. Nothing for what it cannot read.
  std::optional<Change> read(const ResponseEvent& event, std::uint64_t action);

 private:
  // A change event of this member carrying `ciphertext`.
  RequestEvent event_of(const Bytes& ciphertext) const;

  groupcred::GroupSecretParams group_;
  std::string sender_;
  std::array<std::uint8_t, 16> distr_id_{};
  std::array<std::uint8_t, 16> aci_{};
  zarnu_protocol::client::sender_keys::SenderKey chain_;
  // The chain before its last encryption.
  std::optional<Bytes> previous_;
  std::map<std::string, Bytes> received_;
};

}  // namespace zarnu::testing
