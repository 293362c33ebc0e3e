/*
 * Checks that a multiaddress means the same in its text and its binary form, and that bad input of
 * either kind is refused with an exact message. Most tests are tables walked by one loop: a row
 * goes through parse or from_bytes, and the result is compared with the other form or with the
 * error text. Accepted rows run through one shared helper that converts in both directions. The
 * last two tests build addresses from single components instead and look at what the accessors
 * return. No state is shared between tests, so they can run in any order.
 */
#include "libp2p/src/multiaddr.h"

#include <gtest/gtest.h>

#include <set>

#include "libp2p/src/varint.h"
#include "libp2p/tests/test_util.h"

namespace libp2p {
namespace {

using testing::H;

// A pair of strings that belong together. Most tables put canonical text in the first and
// lower-case hex in the second, but TextFormIsCanonical stores the expected canonical text in hex.
struct Form {
  std::string text;
  std::string hex;
};

// Goes from text to bytes and from bytes to text independently, then compares the two results, so
// an error that cancels out in a plain round trip still shows. The text must already be canonical,
// because to_string has to give it back unchanged; "/tcp/080" would fail here since it prints as
// "/tcp/80". A failed ASSERT leaves only this helper, not the calling test, so a caller that needs
// the parsed value has to check it again.
void expect_both_ways(const Form& f) {
  auto parsed = Multiaddr::parse(f.text);
  // The streamed part is evaluated only when the assertion fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(parsed.ok()) << f.text << ": " << parsed.error().message();
  EXPECT_EQ(to_hex(parsed->to_bytes()), f.hex) << f.text;
  EXPECT_EQ(parsed->to_string(), f.text);
  // Decoding starts from the expected hex and not from the bytes just produced, so a wrong encoder
  // cannot hide a wrong decoder.
  auto decoded = Multiaddr::from_bytes(H(f.hex));
  ASSERT_TRUE(decoded.ok()) << f.hex << ": " << decoded.error().message();
  EXPECT_EQ(decoded->to_string(), f.text) << f.hex;
  EXPECT_EQ(*decoded, *parsed);
}

// the wire reference 1.5, the verified examples.
TEST(Multiaddr, WireExamples) {
  // Each component is its code as a varint followed by the value. In the first row 04 is ip4 with
  // the four bytes c0 00 02 2a, then 06 is tcp with 01bb, which is 443 in big-endian order. Values
  // of variable size carry a length first: 36 0b is dns4 with 11 bytes of name. Codes from 128 up
  // take two bytes: udp is 273, or 2 * 128 + 17, and so is written 91 02.
  const Form forms[] = {
      {"/ip4/192.0.2.42/tcp/443", "04c000022a0601bb"},
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/udp/4001/quic-v1",
       "2900000000000000000000000000000001"
       "91020fa1"
       "cd03"},
      {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/ip4/198.51.100.7/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "04c6336407060fa1a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
  };
  for (const auto& f : forms) expect_both_ways(f);
}

// One row per protocol the subset knows: text and binary forms, both ways.
TEST(Multiaddr, RoundTripOfEveryProtocolCode) {
  // The peer id as text and as the value bytes with their length in front: 26 is 38, the size of
  // the multihash that follows. The P2p row adds the code a503, which is 3 * 128 + 37 = 421.
  const std::string peer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  const std::string peer_hex = "260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  // Adds the expected enumerator to the two forms, so a row also proves which Protocol the text
  // name and the binary code map to.
  struct Row {
    Protocol protocol;
    Form form;
  };
  // Fixed-size values have no length (tcp 06 ffff), variable ones do (ip6zone 2a 04 and four
  // letters), and protocols without a value are the bare code (ws dd03). A protocol added to the
  // library's table needs a row here, or the checks after the loop fail.
  const Row rows[] = {
      {Protocol::Ip4, {"/ip4/1.2.3.4", "0401020304"}},
      {Protocol::Tcp, {"/tcp/65535", "06ffff"}},
      {Protocol::Dccp, {"/dccp/1", "210001"}},
      {Protocol::Ip6, {"/ip6/2001:db8::ff", "2920010db80000000000000000000000ff"}},
      {Protocol::Ip6zone, {"/ip6zone/eth0", "2a0465746830"}},
      {Protocol::Ipcidr, {"/ipcidr/24", "2b18"}},
      {Protocol::Dns, {"/dns/a.b", "3503612e62"}},
      {Protocol::Dns4, {"/dns4/a.b", "3603612e62"}},
      {Protocol::Dns6, {"/dns6/a.b", "3703612e62"}},
      {Protocol::Dnsaddr, {"/dnsaddr/a.b", "3803612e62"}},
      {Protocol::Sctp, {"/sctp/2", "84010002"}},
      {Protocol::Udp, {"/udp/4001", "91020fa1"}},
      {Protocol::WebrtcDirect, {"/webrtc-direct", "9802"}},
      {Protocol::Webrtc, {"/webrtc", "9902"}},
      {Protocol::P2pCircuit, {"/p2p-circuit", "a202"}},
      {Protocol::Udt, {"/udt", "ad02"}},
      {Protocol::Utp, {"/utp", "ae02"}},
      {Protocol::P2p, {"/p2p/" + peer, "a503" + peer_hex}},
      {Protocol::Https, {"/https", "bb03"}},
      {Protocol::Tls, {"/tls", "c003"}},
      {Protocol::Sni, {"/sni/example.com", "c1030b6578616d706c652e636f6d"}},
      {Protocol::Noise, {"/noise", "c603"}},
      {Protocol::Quic, {"/quic", "cc03"}},
      {Protocol::QuicV1, {"/quic-v1", "cd03"}},
      {Protocol::Webtransport, {"/webtransport", "d103"}},
      {Protocol::Certhash,
       {"/certhash/uEiAD1m3QiDXByj8SjM6s0fMayUFjCWsg9EWuhChbwIMtcg",
        "d20322122003d66dd08835c1ca3f128cceacd1f31ac94163096b20f445ae84285bc0832d72"}},
      {Protocol::Ws, {"/ws", "dd03"}},
      {Protocol::Wss, {"/wss", "de03"}},
      {Protocol::Http, {"/http", "e003"}},
  };
  // Collects the protocols seen in the rows, to be compared with the library's own table at the
  // end.
  std::set<Protocol> covered;
  for (const auto& row : rows) {
    // Names the row in any failure below, including those raised inside the helper.
    SCOPED_TRACE(row.form.text);
    expect_both_ways(row.form);
    auto m = Multiaddr::parse(row.form.text);
    // The helper cannot stop this test, so the result is checked again before it is dereferenced.
    ASSERT_TRUE(m.ok());
    // Has to hold before components()[0] is read. It also shows that a protocol without a value
    // does not produce an extra component.
    ASSERT_EQ(m->components().size(), 1u);
    EXPECT_EQ(m->components()[0].protocol(), row.protocol);
    // The binary form starts with the code as a varint.
    const Bytes code = varint::encode(static_cast<std::uint64_t>(row.protocol));
    EXPECT_TRUE(std::equal(code.begin(), code.end(), m->to_bytes().begin()));
    covered.insert(row.protocol);
  }
  // Checks the table against the rows: a protocol that the library knows but no row covers is
  // reported by name.
  for (const auto& info : protocols()) EXPECT_TRUE(covered.count(info.protocol)) << info.name;
  // The loop above cannot notice a protocol that has a row but is absent from the library's table.
  // Equal sizes catch that.
  EXPECT_EQ(covered.size(), protocols().size());
}

// Parsing accepts several spellings of one address, while to_string gives one. Text should
// therefore be compared after a parse and not as it was typed.
TEST(Multiaddr, TextFormIsCanonical) {
  const Form forms[] = {
      {"/ipfs/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
       "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"/ip6/2001:0db8:0000:0000:0000:0000:0000:0001", "/ip6/2001:db8::1"},
      {"/ip6/FE80::ABCD", "/ip6/fe80::abcd"},
      {"/ip6/1:0:0:1:0:0:0:1", "/ip6/1:0:0:1::1"},
      {"/ip6/1:0:1:0:1:0:1:0", "/ip6/1:0:1:0:1:0:1:0"},
      {"/ip6/fe80::1:2:3:4:5:6", "/ip6/fe80:0:1:2:3:4:5:6"},
      {"/ip6/::ffff:1.2.3.4", "/ip6/::ffff:1.2.3.4"},
      {"/ip6/::ffff:0102:0304", "/ip6/::ffff:1.2.3.4"},
      {"/ip6/::1.2.3.4", "/ip6/::102:304"},
      {"/ip6/::", "/ip6/::"},
      {"/ip6/1::", "/ip6/1::"},
      {"/tcp/080", "/tcp/80"},
      {"/tcp/+80", "/tcp/80"},
      {"", ""},
  };
  for (const auto& f : forms) {
    auto m = Multiaddr::parse(f.text);
    ASSERT_TRUE(m.ok()) << f.text << ": " << m.error().message();
    // Here hex is the canonical text and not an encoding.
    EXPECT_EQ(m->to_string(), f.hex) << f.text;
  }
}

// An input that has to be refused and the complete message expected for it. The input is address
// text in one table and hex in the other.
struct ErrorCase {
  std::string input;
  std::string message;
};

// The multiaddress parser's texts.
TEST(Multiaddr, TextParseErrors) {
  const std::string sha1_peer = "5dqnQoyYAfu1radNajV4EKNKJCPB4j";  // Base58 of a sha1 multihash (code 0x11)
  // The rows show which check speaks first. Digits are read from the left, so 70000x is too large
  // before the x is reached, while 7000x fails on the x. A slash at the end opens a component with
  // an empty name, which is reported as an unknown protocol, whereas a known name with nothing
  // after it is an invalid protocol string. The literal with \x80 is split in two because a
  // following b would otherwise be read as part of the hex escape.
  const ErrorCase cases[] = {
      {"not a multiaddress", "invalid multiaddr"},
      {"ip4/1.2.3.4", "invalid multiaddr"},
      {" /ip4/1.2.3.4", "invalid multiaddr"},
      {"/ip4", "invalid protocol string"},
      {"/ip4/1.2.3.4/tcp", "invalid protocol string"},
      {"/p2p", "invalid protocol string"},
      {"/tcpx/1", "unknown protocol string: tcpx"},
      {"/ip4/127.0.0.1/tcpx/5001", "unknown protocol string: tcpx"},
      {"/", "unknown protocol string: "},
      {"/ip4/1.2.3.4/", "unknown protocol string: "},
      {"//ip4/1.2.3.4", "unknown protocol string: "},
      {"/unix/a", "unknown protocol string: unix"},
      {"/IP4/1.2.3.4", "unknown protocol string: IP4"},
      {"/ip4/256.0.0.1", "failed to parse: invalid IPv4 address syntax"},
      {"/ip4/1.2.3", "failed to parse: invalid IPv4 address syntax"},
      {"/ip4/01.2.3.4", "failed to parse: invalid IPv4 address syntax"},
      {"/ip4/1.2.3.4.5", "failed to parse: invalid IPv4 address syntax"},
      {"/ip4/::1", "failed to parse: invalid IPv4 address syntax"},
      {"/ip6/::1::2", "failed to parse: invalid IPv6 address syntax"},
      {"/ip6/12345::", "failed to parse: invalid IPv6 address syntax"},
      {"/ip6/1.2.3.4::", "failed to parse: invalid IPv6 address syntax"},
      {"/ip6/1:2:3:4:5:6:7:8:9", "failed to parse: invalid IPv6 address syntax"},
      {"/ip6/fe80::1%eth0", "failed to parse: invalid IPv6 address syntax"},
      {"/ip6/1.2.3.4", "failed to parse: invalid IPv6 address syntax"},
      {"/tcp/65536", "failed to parse: number too large to fit in target type"},
      {"/udp/99999999999999999999999", "failed to parse: number too large to fit in target type"},
      {"/tcp/abc", "failed to parse: invalid digit found in string"},
      {"/tcp/70000x", "failed to parse: number too large to fit in target type"},
      {"/tcp/7000x", "failed to parse: invalid digit found in string"},
      {"/tcp/-1", "failed to parse: invalid digit found in string"},
      {"/tcp/+", "failed to parse: invalid digit found in string"},
      {"/tcp/ 1", "failed to parse: invalid digit found in string"},
      {"/tcp//ip4/1.2.3.4", "failed to parse: cannot parse integer from empty string"},
      {"/ipcidr/256", "failed to parse: number too large to fit in target type"},
      {"/p2p/0OIl", "failed to parse: Invalid base string"},
      {"/p2p/", "failed to parse: invalid multihash"},
      {"/p2p/12D3KooW", "failed to parse: invalid multihash"},
      {"/p2p/" + sha1_peer, "failed to parse: unsupported multihash code '17'"},
      {"/p2p/bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi", "failed to parse: Invalid base string"},
      {"/dns4//tcp/1", "failed to parse: empty value for dns4"},
      {"/ip6zone/", "failed to parse: empty value for ip6zone"},
      {"/dns4/a\x80"
       "b",
       "failed to parse: invalid utf-8 sequence of 1 bytes from index 1"},
      {"/sni/\xc3", "failed to parse: incomplete utf-8 byte sequence from index 0"},
      {"/certhash/xyz", "failed to parse: Unknown base code: x"},
      {"/certhash/u", "failed to parse: invalid multihash"},
      {"/certhash/z0", "failed to parse: Invalid base string"},
      // Refused before decoding, whose cost grows with the square of the length.
      {"/p2p/" + std::string(65000, 'z'),
       "failed to parse: provided string of 65000 characters is longer than the 128 decoded"},
      {"/p2p/k" + std::string(65000, 'z'),
       "failed to parse: provided string of 65001 characters is longer than the 128 decoded"},
      {"/certhash/z" + std::string(65000, 'z'), "failed to parse: Invalid base string"},
      {"/certhash/k" + std::string(65000, 'z'), "failed to parse: Invalid base string"},
      {"/udp/1/quic-v1/extra", "unknown protocol string: extra"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::parse(c.input);
    // The message prints the address that was wrongly accepted. It is built only when the
    // assertion fails, and in that case m does hold a value.
    ASSERT_FALSE(m.ok()) << c.input << " parsed as " << m->to_string();
    // The whole text is compared, so any change of wording in the parser has to be made here too.
    EXPECT_EQ(m.error().message(), c.message) << c.input;
  }
}

TEST(Multiaddr, BinaryDecodeErrors) {
  // Varints fail in three ways: cut short (80), padded with a needless zero byte (8000), or too
  // long. Both the code and the length go through that check, as 36 and 368100 show. For a peer id
  // the shape is checked before the hash code: 1300 is a well-formed multihash of code 0x13 and
  // gives the unsupported code 19, but the same bytes with three more behind them are an invalid
  // multihash.
  const ErrorCase cases[] = {
      {"80", "failed to decode unsigned varint: not enough input bytes"},
      {"8000", "failed to decode unsigned varint: encoding is not minimal"},
      {"ffffffffffffffffffff01", "failed to decode unsigned varint: input bytes exceed maximum"},
      {"36", "failed to decode unsigned varint: not enough input bytes"},
      {"368100", "failed to decode unsigned varint: encoding is not minimal"},
      {"ff01", "unknown protocol id: 255"},
      {"00", "unknown protocol id: 0"},
      {"047f0000010fa1", "unknown protocol id: 15"},
      {"04c00002", "we have less data than indicated by length"},
      {"0601", "we have less data than indicated by length"},
      {"29000000", "we have less data than indicated by length"},
      {"3605616263", "we have less data than indicated by length"},
      {"a50326002408", "we have less data than indicated by length"},
      {"3600", "failed to parse: empty value for dns4"},
      {"36032f6162", "failed to parse: '/' in value for dns4"},
      {"36028080", "failed to parse: invalid utf-8 sequence of 1 bytes from index 0"},
      {"360361e282", "failed to parse: incomplete utf-8 byte sequence from index 1"},
      {"360461e28261", "failed to parse: invalid utf-8 sequence of 2 bytes from index 1"},
      {"3602eda0", "failed to parse: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a50300", "failed to parse: invalid multihash"},
      {"a503021300", "failed to parse: unsupported multihash code '19'"},
      {"a503051300000000", "failed to parse: invalid multihash"},
      {"d20300", "failed to parse: invalid multihash"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::from_bytes(H(c.input));
    ASSERT_FALSE(m.ok()) << c.input << " decoded as " << m->to_string();
    EXPECT_EQ(m.error().message(), c.message) << c.input;
  }
  // No bytes is the address without components, matching the empty text that parse accepts.
  EXPECT_TRUE(Multiaddr::from_bytes(Bytes{}).ok());
}

TEST(Multiaddr, RelayAddressBuiltFromComponents) {
  // Builds the address of a peer reached through a relay. It holds two p2p components, the relay's
  // in the middle and the target's at the end, which is what makes the peer accessors worth
  // testing.
  auto relay = Multiaddr::parse("/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ");
  auto target = PeerId::from_base58("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(relay.ok() && target.ok());
  EXPECT_EQ(relay->peer_id()->to_base58(), "QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ");
  // Each with() yields a longer address and leaves relay as it was, so the calls can be chained.
  const Multiaddr circuit = relay->with(Component::p2p_circuit()).with(Component::p2p(*target));
  EXPECT_EQ(circuit.to_string(),
            "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ/p2p-circuit/p2p/"
            "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  // The last p2p component decides: the peer of the whole address is the target, although the
  // relay's id comes first in it.
  EXPECT_EQ(*circuit.peer_id(), *target);
  // Only a last p2p component goes.
  EXPECT_EQ(circuit.without_peer().to_string(),
            "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ/p2p-circuit");
  // Once the target is gone the address ends in p2p-circuit, so a second call changes nothing and
  // the relay's id stays.
  EXPECT_EQ(circuit.without_peer().without_peer(), circuit.without_peer());
  EXPECT_TRUE(circuit.has(Protocol::P2pCircuit));
  EXPECT_TRUE(circuit.has(Protocol::Tcp));
  EXPECT_FALSE(circuit.has(Protocol::Udp));
  EXPECT_EQ(circuit.find(Protocol::Tcp)->port(), 4001);
  EXPECT_EQ(circuit.find(Protocol::Ip4)->value_text(), "104.131.131.82");
  // Two p2p components also survive the binary form, so their order and number are kept.
  auto back = Multiaddr::from_bytes(circuit.to_bytes());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, circuit);
}

TEST(Multiaddr, ComponentsAreChecked) {
  // make takes the bare value bytes, without a length in front, and applies per-protocol rules: a
  // name may not be empty, an ip4 value needs four bytes, and a peer id must be a whole multihash.
  // The bytes 0, 1 announce a digest of one byte that does not follow.
  EXPECT_TRUE(Component::make(Protocol::Dns4, Bytes{'a'}).ok());
  EXPECT_FALSE(Component::make(Protocol::Dns4, Bytes{}).ok());
  EXPECT_FALSE(Component::make(Protocol::Ip4, Bytes{1, 2, 3}).ok());
  EXPECT_FALSE(Component::make(Protocol::P2p, Bytes{0, 1}).ok());
  // A number outside the enumerators can be held by the enum, so make has to look the protocol up
  // and does not rely on the type.
  EXPECT_EQ(Component::make(static_cast<Protocol>(999), Bytes{}).error().message(), "unknown protocol id: 999");
  // A default Multiaddr is empty and serves as the start of a chain; components appear in the
  // order in which they are added.
  EXPECT_EQ(
      Multiaddr().with(Component::ip4({10, 0, 0, 1})).with(Component::udp(53)).with(Component::quic_v1()).to_string(),
      "/ip4/10.0.0.1/udp/53/quic-v1");
  EXPECT_EQ(Multiaddr()
                .with(Component::ip6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))
                .with(Component::tcp(1))
                .to_string(),
            "/ip6/fe80::1/tcp/1");
}

}  // namespace
}  // namespace libp2p
