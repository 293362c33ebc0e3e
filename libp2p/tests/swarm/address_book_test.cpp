/*
 * Checks how an address book orders, merges and bounds what it knows about peers. Addresses arrive
 * through `add` with a source or through `set_identified`, and the tests read them back with
 * `addresses`, where the source outweighs the order of insertion. Each test builds its own book,
 * but the steps inside a test share it, so every expected size depends on the calls before it.
 */
#include "libp2p/src/swarm/address_book.h"

#include <gtest/gtest.h>

namespace libp2p::swarm {
namespace {

PeerId fresh() { return PeerId::from_public_key(Ed25519PrivateKey::generate().public_key()); }
Multiaddr at(const std::string& text) { return Multiaddr::parse(text).value(); }

TEST(AddressBook, RegisteredFirstThenDiscoveredThenAnnounced) {
  AddressBook book;
  auto peer = fresh();
  // The same address twice in one list is kept once.
  book.set_identified(peer, {at("/ip4/10.0.0.3/tcp/3"), at("/ip4/10.0.0.3/tcp/3")});
  book.add(peer, at("/ip4/10.0.0.2/tcp/2"), AddressSource::Discovery);
  // The suffix names this very peer, so it is accepted and stripped: the expected list holds the
  // bare address.
  book.add(peer, at("/ip4/10.0.0.1/tcp/1").with(Component::p2p(peer)), AddressSource::Explicit);
  EXPECT_EQ(book.addresses(peer),
            (std::vector<Multiaddr>{at("/ip4/10.0.0.1/tcp/1"), at("/ip4/10.0.0.2/tcp/2"), at("/ip4/10.0.0.3/tcp/3")}));
  // identify's list replaces its earlier one only.
  book.set_identified(peer, {at("/ip4/10.0.0.4/tcp/4")});
  EXPECT_EQ(book.addresses(peer).back(), at("/ip4/10.0.0.4/tcp/4"));
  EXPECT_EQ(book.addresses(peer).size(), 3u);
  // An address naming another peer is refused.
  book.add(peer, at("/ip4/10.0.0.9/tcp/9").with(Component::p2p(fresh())), AddressSource::Explicit);
  EXPECT_EQ(book.addresses(peer).size(), 3u);
  book.remove(peer, at("/ip4/10.0.0.2/tcp/2"));
  EXPECT_EQ(book.addresses(peer).size(), 2u);
  // What discovery forgets stays when it was registered too.
  book.add(peer, at("/ip4/10.0.0.5/tcp/5"), AddressSource::Explicit);
  book.add(peer, at("/ip4/10.0.0.5/tcp/5"), AddressSource::Discovery);
  book.remove(peer, at("/ip4/10.0.0.5/tcp/5"), AddressSource::Discovery);
  EXPECT_EQ(book.addresses(peer).front(), at("/ip4/10.0.0.5/tcp/5"));
  book.remove(peer, at("/ip4/10.0.0.5/tcp/5"), AddressSource::Explicit);
  EXPECT_EQ(book.addresses(peer).size(), 2u);
}

TEST(AddressBook, BoundedAndKeepsRegisteredPeers) {
  AddressBook book(3, 2);
  auto keeper = fresh();
  book.add(keeper, at("/ip4/10.0.0.1/tcp/1"), AddressSource::Explicit);
  // Ports 10, 11 and 12 follow port 1; with two addresses allowed per peer, 12 and 11 remain,
  // newest first.
  for (int i = 0; i < 3; ++i)
    book.add(keeper, at("/ip4/10.0.1.1/tcp/" + std::to_string(i + 10)), AddressSource::Explicit);
  EXPECT_EQ(book.addresses(keeper).size(), 2u);  // newest two
  EXPECT_EQ(book.addresses(keeper).front(), at("/ip4/10.0.1.1/tcp/12"));
  for (int i = 0; i < 10; ++i) book.set_identified(fresh(), {at("/ip4/10.0.2.1/tcp/1")});
  EXPECT_EQ(book.peer_count(), 3u);
  EXPECT_TRUE(book.contains(keeper));
}

}  // namespace
}  // namespace libp2p::swarm
