// Peer discovery's records: our answer in the shape js-libp2p and go-libp2p
// read, and what we take from answers of either shape.
#include "libp2p/src/mdns/peer_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "libp2p/src/keys.h"

namespace libp2p::testing {
namespace {

using namespace mdns;

Multiaddr at(const char* text) { return Multiaddr::parse(text).value(); }
PeerId some_peer() { return PeerId::from_public_key(Ed25519PrivateKey::generate().public_key()); }

TEST(PeerRecords, OurAnswerNamesEveryAddressAndTheHost) {
  const PeerId peer = some_peer();
  Announcement a{
      .service = std::string(kServiceName),
      .peer_name = "abcdefghijklmnopqrstuvwxyz012345",
      .peer = peer,
      .addresses = {at("/ip4/10.0.0.1/udp/5/quic-v1"), at("/ip4/10.0.0.1/tcp/4001"), at("/ip4/192.168.1.9/tcp/4002")},
      .host_address = {10, 0, 0, 1},
      .ttl = 360};
  auto m = make_response(a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, kResponseFlags);
  EXPECT_TRUE(m->questions.empty());
  // js reads the PTR from the answers; go wants TXT, SRV and A together.
  ASSERT_EQ(m->answers.size(), 1u);
  const std::string instance = "abcdefghijklmnopqrstuvwxyz012345._p2p._udp.local";
  EXPECT_EQ(m->answers[0].name, "_p2p._udp.local");
  EXPECT_EQ(m->answers[0].type, type::Ptr);
  EXPECT_EQ(m->answers[0].target, instance);
  EXPECT_FALSE(m->answers[0].cache_flush);
  ASSERT_EQ(m->additionals.size(), 3u);
  const auto& txt = m->additionals[0];
  EXPECT_EQ(txt.name, instance);
  EXPECT_EQ(txt.strings, (std::vector<std::string>{"dnsaddr=/ip4/10.0.0.1/udp/5/quic-v1/p2p/" + peer.to_base58(),
                                                   "dnsaddr=/ip4/10.0.0.1/tcp/4001/p2p/" + peer.to_base58(),
                                                   "dnsaddr=/ip4/192.168.1.9/tcp/4002/p2p/" + peer.to_base58()}));
  const auto& srv = m->additionals[1];
  EXPECT_EQ(srv.type, type::Srv);
  EXPECT_EQ(srv.name, instance);
  EXPECT_EQ(srv.target, "abcdefghijklmnopqrstuvwxyz012345.local");
  EXPECT_EQ(srv.port, 4001);  // the first TCP address's
  const auto& host = m->additionals[2];
  EXPECT_EQ(host.type, type::A);
  EXPECT_EQ(host.name, srv.target);
  EXPECT_EQ(host.address, (Bytes{10, 0, 0, 1}));
  for (const auto& r : {m->answers[0], txt, srv, host}) EXPECT_EQ(r.ttl, 360u);

  // And we read our own answer back.
  auto packet = write(*m);
  ASSERT_TRUE(packet);
  auto found = read_response(read(*packet).value(), kServiceName);
  ASSERT_EQ(found.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].peer, peer);
    EXPECT_EQ(found[i].address, a.addresses[i]);
    EXPECT_EQ(found[i].ttl, 360u);
  }
}

TEST(PeerRecords, AnswerWithoutAnAddressThatFitsIsNone) {
  Announcement a{.service = std::string(kServiceName), .peer_name = "name", .peer = some_peer()};
  EXPECT_FALSE(make_response(a));
  // An address whose string would pass 255 bytes is left out.
  a.addresses = {at(("/dns4/" + std::string(240, 'x') + ".example/tcp/1").c_str())};
  EXPECT_FALSE(make_response(a));
  a.addresses.push_back(at("/ip4/10.0.0.1/tcp/1"));
  auto m = make_response(a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->additionals[0].strings.size(), 1u);
}

TEST(PeerRecords, WhatIsTakenFromAnAnswer) {
  const PeerId peer = some_peer(), other = some_peer();
  const std::string id = peer.to_base58();
  Message m;
  m.flags = kResponseFlags;
  // As js answers: PTR and one TXT record per address, all among the
  // answers; names in another case.
  m.answers.push_back(Record{.name = "_P2P._udp.local", .type = type::Ptr, .ttl = 120, .target = "JS._p2p._udp.local"});
  auto txt = [](std::string name, std::vector<std::string> strings) {
    return Record{.name = std::move(name), .type = type::Txt, .ttl = 120, .strings = std::move(strings)};
  };
  m.answers.push_back(txt("js._P2P._udp.local", {"dnsaddr=/ip4/10.0.0.2/tcp/1/p2p/" + id}));
  m.answers.push_back(txt("js._p2p._udp.local", {"dnsaddr=/ip4/10.0.0.2/tcp/2/p2p/" + id,
                                                 // Skipped: no dnsaddr, no peer id, not a multiaddress, an
                                                 // address of nothing but the peer.
                                                 "other=/ip4/10.0.0.2/tcp/3/p2p/" + id, "dnsaddr=/ip4/10.0.0.2/tcp/4",
                                                 "dnsaddr=/ip4/nonsense", "dnsaddr=/p2p/" + id,
                                                 // A second peer in one record is taken as it says.
                                                 "dnsaddr=/ip4/10.0.0.3/tcp/5/p2p/" + other.to_base58(),
                                                 // Twice the same is once.
                                                 "dnsaddr=/ip4/10.0.0.2/tcp/1/p2p/" + id}));
  // Not named by a PTR of ours: ignored.
  m.additionals.push_back(txt("stranger._p2p._udp.local", {"dnsaddr=/ip4/10.0.0.9/tcp/9/p2p/" + id}));
  m.additionals.push_back(txt("js._other._udp.local", {"dnsaddr=/ip4/10.0.0.9/tcp/9/p2p/" + id}));

  auto found = read_response(m, kServiceName);
  std::set<std::string> seen;
  for (const auto& f : found) seen.insert(f.peer.to_base58() + " " + f.address.to_string());
  EXPECT_EQ(seen, (std::set<std::string>{id + " /ip4/10.0.0.2/tcp/1", id + " /ip4/10.0.0.2/tcp/2",
                                         other.to_base58() + " /ip4/10.0.0.3/tcp/5"}));
  EXPECT_EQ(found.size(), 3u);

  // A query is no answer, and a PTR for another service names nothing.
  Message query = m;
  query.flags = 0;
  EXPECT_TRUE(read_response(query, kServiceName).empty());
  EXPECT_TRUE(read_response(m, "_other._udp.local").empty());
}

// A PTR repeated many times, in several cases, names its instance once,
// and a TXT record in any case of that name is read; names that differ
// from it in one character are not.
TEST(PeerRecords, RepeatedAndMixedCaseNamesYieldEachPeerOnce) {
  const PeerId peer = some_peer(), other = some_peer();
  const std::string instance = std::string(40, 'a') + "._p2p._udp.local";
  Message m;
  m.flags = kResponseFlags;
  for (int i = 0; i < 350; ++i) {
    std::string target = instance;
    if (i % 2 == 1) std::fill(target.begin(), target.begin() + 40, 'A');
    m.answers.push_back(Record{.name = "_p2p._udp.local", .type = type::Ptr, .ttl = 120, .target = target});
  }
  m.answers.push_back(
      Record{.name = "_p2p._udp.local", .type = type::Ptr, .ttl = 120, .target = "other._p2p._udp.local"});
  auto txt = [](std::string name, std::string address) {
    return Record{.name = std::move(name), .type = type::Txt, .ttl = 120, .strings = {"dnsaddr=" + address}};
  };
  for (int i = 0; i < 40; ++i) {
    std::string near = instance;
    near[static_cast<std::size_t>(i)] = 'b';
    m.additionals.push_back(txt(near, "/ip4/10.0.0.9/tcp/9/p2p/" + peer.to_base58()));
  }
  m.additionals.push_back(txt("AaAa" + instance.substr(4), "/ip4/10.0.0.1/tcp/1/p2p/" + peer.to_base58()));
  m.additionals.push_back(txt(instance, "/ip4/10.0.0.1/tcp/2/p2p/" + peer.to_base58()));
  m.additionals.push_back(txt(instance, "/ip4/10.0.0.1/tcp/2/p2p/" + peer.to_base58()));
  m.additionals.push_back(txt("OTHER._P2P._UDP.LOCAL", "/ip4/10.0.0.2/tcp/3/p2p/" + other.to_base58()));

  auto found = read_response(m, kServiceName);
  std::vector<std::string> seen;
  for (const auto& f : found) seen.push_back(f.peer.to_base58() + " " + f.address.to_string());
  std::ranges::sort(seen);
  std::vector<std::string> expected{peer.to_base58() + " /ip4/10.0.0.1/tcp/1",
                                    peer.to_base58() + " /ip4/10.0.0.1/tcp/2",
                                    other.to_base58() + " /ip4/10.0.0.2/tcp/3"};
  std::ranges::sort(expected);
  EXPECT_EQ(seen, expected);
}

TEST(PeerRecords, RandomPeerNamesAreLabels) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto name = random_peer_name();
    EXPECT_GE(name.size(), 32u);
    EXPECT_LE(name.size(), 63u);
    EXPECT_TRUE(std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 50u);
}

}  // namespace
}  // namespace libp2p::testing
