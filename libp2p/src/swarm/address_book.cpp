/*
 * Keeps one address list per source for each peer and drops old entries on insertion to stay
 * within the bounds. Both ways in, add and set_identified, go through touch, which stamps the
 * entry from a shared counter and evicts only when it has just created a peer. Reads and removals
 * leave the stamp alone, so looking a peer up does not protect it from eviction.
 */
#include "libp2p/src/swarm/address_book.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace libp2p::swarm {
namespace {

// The address without a trailing /p2p/ of `peer`; nothing when it ends in
// another peer's id.
std::optional<Multiaddr> strip_peer(const Multiaddr& address, const PeerId& peer) {
  const auto& parts = address.components();
  if (!parts.empty() && parts.back().protocol() == Protocol::P2p && parts.back().peer_id() != peer) return std::nullopt;
  return address.without_peer();
}

}  // namespace

AddressBook::Entry& AddressBook::touch(const PeerId& peer) {
  auto [it, added] = peers_.try_emplace(peer);
  // The counter makes this stamp unique, which is how evict recognises the entry just added and
  // spares it.
  it->second.touched = ++clock_;
  if (added) evict();
  return peers_.at(peer);
}

void AddressBook::evict() {
  while (peers_.size() > max_peers_) {
    auto victim = peers_.end();
    auto oldest = std::numeric_limits<std::uint64_t>::max();
    bool victim_registered = true;
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->second.touched == clock_) continue;  // the one just added
      bool registered = !it->second.by_source[0].empty();
      // false sorts before true, so an unregistered peer stamped 90 goes before a registered one
      // stamped 3; within a group the lower stamp goes first. by_source[0] is the Explicit list.
      if (std::tie(registered, it->second.touched) < std::tie(victim_registered, oldest)) {
        victim = it;
        oldest = it->second.touched;
        victim_registered = registered;
      }
    }
    // Only the new entry is left, as happens with max_peers 0; without this return the loop would
    // not end.
    if (victim == peers_.end()) return;
    peers_.erase(victim);
  }
}

void AddressBook::add(const PeerId& peer, Multiaddr address, AddressSource source) {
  auto stripped = strip_peer(std::move(address), peer);
  if (!stripped || stripped->empty()) return;
  auto& list = touch(peer).by_source[static_cast<int>(source)];
  // Erasing first makes a repeated address move to the front instead of being listed twice.
  std::erase(list, *stripped);
  list.insert(list.begin(), std::move(*stripped));
  if (list.size() > max_per_peer_) list.resize(max_per_peer_);
}

void AddressBook::set_identified(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
  auto& list = touch(peer).by_source[static_cast<int>(AddressSource::Identify)];
  list.clear();
  for (const auto& a : addresses) {
    auto stripped = strip_peer(a, peer);
    if (!stripped || stripped->empty() || std::ranges::find(list, *stripped) != list.end()) continue;
    list.push_back(std::move(*stripped));
    if (list.size() == max_per_peer_) break;
  }
}

void AddressBook::remove(const PeerId& peer, const Multiaddr& address) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (auto& list : it->second.by_source) std::erase(list, address);
}

void AddressBook::remove(const PeerId& peer, const Multiaddr& address, AddressSource source) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  std::erase(it->second.by_source[static_cast<int>(source)], address);
}

std::vector<Multiaddr> AddressBook::addresses(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  for (const auto& list : it->second.by_source) {
    for (const auto& a : list) {
      // An address known from two sources keeps its place under the earlier one.
      if (std::ranges::find(out, a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace libp2p::swarm
