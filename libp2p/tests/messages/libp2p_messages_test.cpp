// The libp2p protocol messages against the byte strings peers send.
#include <gtest/gtest.h>

#include "libp2p/proto/autonat.pb.h"
#include "libp2p/proto/holepunch.pb.h"
#include "libp2p/proto/identify.pb.h"
#include "libp2p/proto/noise.pb.h"
#include "libp2p/proto/record.pb.h"
#include "libp2p/proto/relay.pb.h"
#include "libp2p/src/messages/protobuf.h"
#include "libp2p/src/varint.h"
#include "libp2p/tests/test_util.h"

namespace libp2p::pb {
namespace {

using testing::H;

// Peer ids (identity multihashes of ed25519 keys) of a handshake's two sides.
constexpr const char* kPeerA = "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// Each id is 38 bytes, hex 26: 00 for the identity multihash, 24 for the 36 bytes that follow,
// then 08011220 and the 32 key bytes. The frames that embed an id write 0a26 before it, so an id
// of another size would upset the enclosing lengths.
constexpr const char* kPeerB = "00240801122029acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7";

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

// Decodes a length-prefixed message and checks that encoding it again
// gives the same frame.
template <typename M>
M framed(const std::string& hex) {
  const Bytes frame = H(hex);
  auto length = varint::decode(frame);
  EXPECT_TRUE(length.ok()) << hex;
  // This function returns a value, so the fatal ASSERT macros cannot be used; after a recorded
  // failure the caller gets an empty message and its own checks run on that.
  if (!length.ok()) return M{};
  // The prefix counts the payload without itself: 2c announces 44 bytes in a frame of 45. Spare
  // bytes after the message would fail here.
  EXPECT_EQ(length->value + length->length, frame.size()) << hex;
  auto message = decode<M>(BytesView(frame).subspan(length->length));
  EXPECT_TRUE(message.ok()) << hex << ": " << (message.ok() ? "" : message.error().message());
  if (!message.ok()) return M{};
  // Holds only for frames whose fields stand in ascending number order, with shortest varints and
  // nothing unknown, since that is the form encoding writes.
  EXPECT_EQ(to_hex(encode_length_prefixed(*message)), to_hex(frame));
  return *message;
}

TEST(Libp2pMessages, NoiseHandshakePayload) {
  const std::string key = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  const std::string sig =
      "a0381ec5f8954ac607c1059e453ca7d6bf2456009e8b7c262b06a418f3685dfc951b443e04084e41bbc282b6387462059ee65bc28d5b286d"
      "804a25f5c0916507";
  // Field 1 with 36 bytes of key and field 2 with 64 of signature, each after a tag and a length
  // byte: 2 + 36 + 2 + 64 = 104.
  const Bytes bytes = H("0a24" + key + "1240" + sig);
  ASSERT_EQ(bytes.size(), 104u);
  auto payload = decode<noise::NoiseHandshakePayload>(bytes);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(to_hex(as_bytes(payload->identity_key())), key);
  EXPECT_EQ(to_hex(as_bytes(payload->identity_sig())), sig);
  EXPECT_FALSE(payload->has_extensions());
  EXPECT_EQ(encode(*payload), bytes);

  // The muxer list a Kubo node adds ("/yamux/1.0.0" is 12 bytes), and a
  // field we do not know, skipped.
  payload->mutable_extensions()->add_stream_muxers("/yamux/1.0.0");
  const Bytes with_muxers = encode(*payload);
  // The first 104 bytes are as before. What is added is field 4 with 14 bytes, which hold field 2
  // with the 12 bytes of the name.
  EXPECT_EQ(to_hex(BytesView(with_muxers).subspan(104)), "220e120c2f79616d75782f312e302e30");
  Bytes with_unknown = with_muxers;
  for (auto b : H("1a 03 010203")) with_unknown.push_back(b);
  auto read = decode<noise::NoiseHandshakePayload>(with_unknown);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(encode(*read), with_muxers);
}

TEST(Libp2pMessages, CircuitRelay) {
  auto reserve = framed<relay::HopMessage>("02 0800");
  EXPECT_TRUE(reserve.has_type());
  EXPECT_EQ(reserve.type(), relay::HopMessage::RESERVE);

  auto connect = framed<relay::HopMessage>(std::string("2c 0801 1228 0a26") + kPeerB);
  EXPECT_EQ(connect.type(), relay::HopMessage::CONNECT);
  EXPECT_EQ(to_hex(as_bytes(connect.peer().id())), kPeerB);

  // Key 28 is field 5, the hop message's status, and 64 is 100, its OK. The stop message below
  // keeps its status in field 4, so the key there is 20.
  auto ok = framed<relay::HopMessage>("04 0802 2864");
  EXPECT_EQ(ok.type(), relay::HopMessage::STATUS);
  EXPECT_EQ(ok.status(), relay::OK);
  EXPECT_FALSE(ok.has_limit());

  auto stop = framed<relay::StopMessage>(std::string("34 0800 1228 0a26") + kPeerA + "1a06 0878 10808008");
  EXPECT_EQ(stop.type(), relay::StopMessage::CONNECT);
  EXPECT_EQ(stop.limit().duration(), 120u);
  // The varint 808008 gives 8 << 14, which is 131072; the duration's 78 is 120.
  EXPECT_EQ(stop.limit().data(), 131072u);

  auto stop_ok = framed<relay::StopMessage>("04 0801 2064");
  EXPECT_EQ(stop_ok.status(), relay::OK);

  // An absent type reads as 0, and is not written back.
  auto untyped = decode<relay::HopMessage>(Bytes{});
  ASSERT_TRUE(untyped.ok());
  EXPECT_FALSE(untyped->has_type());
  // type() alone cannot tell this message from a real reservation; a reader has to ask has_type()
  // first.
  EXPECT_EQ(untyped->type(), relay::HopMessage::RESERVE);
}

TEST(Libp2pMessages, HolePunchRequiresItsType) {
  EXPECT_EQ(framed<holepunch::HolePunch>("03 08ac02").type(), holepunch::HolePunch::SYNC);

  holepunch::HolePunch connect;
  connect.set_type(holepunch::HolePunch::CONNECT);  // the default, still written
  connect.add_obs_addrs(str(H("04c6336407060fa1")));
  EXPECT_EQ(to_hex(encode(connect)), "0864120804c6336407060fa1");

  auto missing = decode<holepunch::HolePunch>(H("1200"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to decode Protobuf message: missing required fields: type");
  // A type outside the enumeration is no type at all.
  EXPECT_FALSE(decode<holepunch::HolePunch>(H("0801")).ok());
}

TEST(Libp2pMessages, AutoNat) {
  // The lengths nest: 38 id bytes and 8 address bytes, each with two bytes before them, make 50
  // (32); two more make 52 (34); the type and another two bring the message to 56 (38).
  auto dial = framed<autonat::Message>(std::string("38 0800 1234 0a32 0a26") + kPeerA + "1208 04c6336407060fa1");
  EXPECT_EQ(dial.type(), autonat::Message::DIAL);
  EXPECT_EQ(to_hex(as_bytes(dial.dial().peer().id())), kPeerA);
  ASSERT_EQ(dial.dial().peer().addrs_size(), 1);

  auto answer = framed<autonat::Message>("10 0801 1a0c 0800 1a08 04c6336407060fa1");
  EXPECT_EQ(answer.type(), autonat::Message::DIAL_RESPONSE);
  // OK is 0 here, not 100 as in the relay messages, so only has_status() shows that it was sent.
  EXPECT_TRUE(answer.dial_response().has_status());
  EXPECT_EQ(answer.dial_response().status(), autonat::Message::OK);
  EXPECT_EQ(to_hex(as_bytes(answer.dial_response().addr())), "04c6336407060fa1");
}

TEST(Libp2pMessages, IdentifyAndSignedRecordsWriteTheirFieldNumbers) {
  identify::Identify id;
  id.set_agent_version("zarnu/0.1.0");
  id.set_protocol_version("ipfs/0.1.0");
  id.set_signed_peer_record("r");
  id.set_observed_addr("o");
  id.add_protocols("/zarnu/0.1.0");
  id.add_listen_addrs("l");
  id.set_public_key("k");
  auto read = decode<identify::Identify>(encode(id));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->agent_version(), "zarnu/0.1.0");
  // The setters ran in another order; the bytes come out by field number, 1 to 6 and then 8 (key
  // 42).
  EXPECT_EQ(to_hex(encode(*read)),
            "0a016b"
            "12016c"
            "1a0c2f7a61726e752f302e312e30"
            "22016f"
            "2a0a697066732f302e312e30"
            "320b7a61726e752f302e312e30"
            "420172");

  // A peer's agent text that is not UTF-8 is refused, not passed on.
  auto bad = decode<identify::Identify>(H("3201ff"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().message(),
      "failed to decode Protobuf message: Identify.agent_version: invalid string value: data is not UTF-8 encoded");

  record::Envelope envelope;
  envelope.set_public_key("k");
  envelope.set_payload_type(str(H("0301")));
  envelope.set_payload("p");
  envelope.set_signature("s");
  EXPECT_EQ(to_hex(encode(envelope)), "0a016b120203011a01702a0173");

  record::PeerRecord peer_record;
  peer_record.set_peer_id(str(H(kPeerA)));
  peer_record.set_seq(1);
  peer_record.add_addresses()->set_multiaddr(str(H("047f000001060fa1")));
  auto back = decode<record::PeerRecord>(encode(peer_record));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->addresses(0).multiaddr(), str(H("047f000001060fa1")));
  // Each address is a message of its own, so its 8 bytes are wrapped twice: 0a08 inside, then 1a0a
  // around the 10 bytes this makes.
  EXPECT_EQ(to_hex(encode(*back)), std::string("0a26") + kPeerA + "1001" + "1a0a0a08047f000001060fa1");
}

}  // namespace
}  // namespace libp2p::pb
