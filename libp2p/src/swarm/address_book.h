// Where peers can be reached: the addresses the application registers,
// those that local discovery finds and those that peers announce through
// identify. Dials try them in that order, so an address the application
// chose is never crowded out by what a peer says about itself.
//
// Bounded: at most `max_peers` peers (the least recently touched peer that
// has no registered address goes first) and `max_per_peer` addresses of
// each source per peer, newest first. Not thread-safe: it belongs to its
// swarm's executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"

namespace libp2p::swarm {

enum class AddressSource { Explicit, Discovery, Identify };

class AddressBook {
 public:
  explicit AddressBook(std::size_t max_peers = 100, std::size_t max_per_peer = 16)
      : max_peers_(max_peers), max_per_peer_(max_per_peer) {}

  // A trailing /p2p/ of `peer` is dropped; one naming another peer is refused.
  void add(const PeerId& peer, Multiaddr address, AddressSource source);
  // What identify announced now stands in place of what it announced before.
  void set_identified(const PeerId& peer, const std::vector<Multiaddr>& addresses);
  void remove(const PeerId& peer, const Multiaddr& address);
  // Only what `source` told (when mDNS forgets an address, one the
  // application registered stays).
  void remove(const PeerId& peer, const Multiaddr& address, AddressSource source);
  // Registered, then discovered, then announced; each newest first.
  std::vector<Multiaddr> addresses(const PeerId& peer) const;
  bool contains(const PeerId& peer) const { return peers_.contains(peer); }
  std::size_t peer_count() const { return peers_.size(); }

 private:
  struct Entry {
    std::vector<Multiaddr> by_source[3];
    std::uint64_t touched = 0;
  };
  Entry& touch(const PeerId& peer);
  void evict();

  std::size_t max_peers_;
  std::size_t max_per_peer_;
  std::uint64_t clock_ = 0;
  std::unordered_map<PeerId, Entry> peers_;
};

}  // namespace libp2p::swarm
