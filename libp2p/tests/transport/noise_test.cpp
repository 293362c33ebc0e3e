// Noise XX: the standard vector (no payloads), the libp2p handshake with
// identity payloads (both pinned byte for byte), and the handshake driver
// over a real TCP connection with its failure cases.
#include "libp2p/src/transport/noise.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "libp2p/src/transport/errors.h"
#include "libp2p/src/transport/secure_channel.h"
#include "libp2p/tests/test_util.h"
#include "libp2p/tests/transport/transport_test_util.h"

namespace libp2p::noise {
namespace {

using testing::H;
using transport::Errc;

// Turns 64 hex digits into a key pair with a fixed private key. The copy does not check the room
// in key, so the hex must decode to exactly as many bytes as Key holds.
DhKeyPair dh(std::string_view hex) {
  Key key;
  auto bytes = H(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return DhKeyPair::from_private(key);
}

struct Pair {
  Handshake initiator;
  Handshake responder;
};

// The keys of the standard vector.
Pair vector_pair() {
  // The first key of each side is its static one, the second its ephemeral one. Fixing the
  // ephemeral keys, normally random, is what makes every message reproducible. Each call builds a
  // fresh pair, since a Handshake changes with each message.
  return Pair{
      Handshake(Role::Initiator, dh("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                dh("2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3")),
      Handshake(Role::Responder, dh("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"),
                dh("4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60")),
  };
}

Ed25519PrivateKey identity_a() {
  // The second half of this encoding, from 1ed1e8fa on, is the public key; it shows up again in
  // the initiator's pinned payload.
  return Ed25519PrivateKey::decode(H("08011240 7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d "
                                     "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"))
      .value();
}
Ed25519PrivateKey identity_b() {
  // These are the same 32 bytes as the initiator's ephemeral key in vector_pair, but used here as
  // an Ed25519 seed; the two uses do not meet.
  return Ed25519PrivateKey::from_seed(H("2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3")).value();
}

// Each message must be read by the other side before that side writes, because every step feeds
// the shared transcript. With empty payloads the sizes are 32 bytes (ephemeral key), 96 (ephemeral
// key 32, sealed static key 48, tag 16) and 64 (sealed static key 48, tag 16).
TEST(NoiseVector, PlainXxMatchesTheStandardVector) {
  auto [i, r] = vector_pair();
  auto m1 = i.write_message({});
  ASSERT_TRUE(m1);
  EXPECT_EQ(to_hex(*m1), "358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
  ASSERT_TRUE(r.read_message(*m1));
  auto m2 = r.write_message({});
  ASSERT_TRUE(m2);
  EXPECT_EQ(to_hex(*m2),
            "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484663414af878d3e46a2f58911a816d6e8346d4ea17a"
            "6f2a0bb4ef4ed56c133cff4560a34e36ea82109f26cf2e5a5caf992b608d55c747f615e5a3425a7a19eefb8f");
  ASSERT_TRUE(i.read_message(*m2));
  auto m3 = i.write_message({});
  ASSERT_TRUE(m3);
  EXPECT_EQ(to_hex(*m3),
            "87f864c11ba449f46a0a4f4e2eacbb7b0457784f4fca1937f572c93603e9c4d97e5ea11b16f3968710b23a3be3202dc1b5e1ce3c"
            "963347491e74f5c0768a9b42");
  ASSERT_TRUE(r.read_message(*m3));
  ASSERT_TRUE(i.complete() && r.complete());

  // Each direction has its own cipher state, so what i_send seals only r_receive opens, and the
  // other way round.
  auto [i_send, i_receive] = i.split();
  auto [r_send, r_receive] = r.split();
  auto yellow = H("79656c6c6f777375626d6172696e65");
  // Sealing adds the tag to the length: 15 bytes of text give 15 + 16 = 31.
  Bytes out(yellow.size() + kTagSize);
  ASSERT_TRUE(i_send.encrypt({}, yellow, out.data()));
  EXPECT_EQ(to_hex(out), "a52ef02ba60e12696d1d6b9ef4245c88fca757b6134ad6e76b56e310a6adf6");
  Bytes back(yellow.size());
  ASSERT_TRUE(r_receive.decrypt({}, out, back.data()));
  EXPECT_EQ(back, yellow);

  auto submarine = H("7375626d6172696e6579656c6c6f77");
  // This text is 15 bytes long as well, so out and back fit again without resizing.
  ASSERT_TRUE(r_send.encrypt({}, submarine, out.data()));
  EXPECT_EQ(to_hex(out), "2445aa438ebd649281c636cc7269ca82f1d9023d72520943aeabf909cdf521");
  // A replayed frame no longer decrypts: the nonce moved on.
  ASSERT_TRUE(i_receive.decrypt({}, out, back.data()));
  EXPECT_FALSE(i_receive.decrypt({}, out, back.data()));
}

TEST(NoiseVector, Libp2pHandshakeMatchesThePinnedFrames) {
  auto [i, r] = vector_pair();
  EXPECT_EQ(to_hex(i.local_static_public()), "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f");
  EXPECT_EQ(to_hex(r.local_static_public()), "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  // The identity key signs the static Noise key of its own side, which ties the peer id to this
  // handshake. Ed25519 signatures are deterministic, so the payloads can be pinned too.
  auto payload_r = make_payload(identity_b(), r.local_static_public(), {});
  auto payload_i = make_payload(identity_a(), i.local_static_public(), {});
  EXPECT_EQ(to_hex(payload_r),
            "0a240801122029acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd712407364c40f6d91a4d2847a64fa9"
            "153b20751ae42379d0cd5c1ff903ad649635e7c390c8959912d32adde52835d413dc780a80803e4ed8e419b56fe6a2d1206fc03");
  EXPECT_EQ(to_hex(payload_i),
            "0a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e1240a0381ec5f8954ac607c1059e4"
            "53ca7d6bf2456009e8b7c262b06a418f3685dfc951b443e04084e41bbc282b6387462059ee65bc28d5b286d804a25f5c0916507");

  auto m1 = i.write_message({});
  // frame puts a two-byte big-endian length in front: 0x0020 is 32.
  EXPECT_EQ(to_hex(frame(*m1)), "0020358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
  ASSERT_TRUE(r.read_message(*m1));
  auto m2 = r.write_message(payload_r);
  // 0x00c8 is 200: the 96 bytes of the plain message plus a payload of 104. The first 80 bytes
  // equal those of the plain vector, as the payload starts only after the sealed static key.
  EXPECT_EQ(to_hex(frame(*m2)),
            "00c864b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484663414af878d3e46a2f58911a816d6e8346d4ea"
            "17a6f2a0bb4ef4ed56c133cff4560a34e36ea82109f26cf2e5a5caf992b8b4dc7d75b05600e8e1c6980bfdfe173b22937d306d86"
            "9f3fb42ec23de15bf0dc1c1b64429c487e82477f07e20386d13eb798ff763a5ff5c90e24c6bee1fe1adc9035787fb4f80db7876a"
            "67692cf718af6eb26f3ae2e8ef65a69736e22c8fbfce1b936ba7dcaf7527f6951a220143d66c047439949962fb8");
  auto got_r = i.read_message(*m2);
  ASSERT_TRUE(got_r);
  // The responder's static key travels sealed inside message 2, so remote_static is read only
  // after read_message has succeeded.
  auto remote_r = verify_payload(*got_r, *i.remote_static());
  ASSERT_TRUE(remote_r);
  EXPECT_EQ(remote_r->peer_id.to_base58(), "12D3KooWCd3eX8r5ihRvzK7P1yPq5aakaBJhG5GNj18YTztPhoCa");

  auto m3 = i.write_message(payload_i);
  // 0x00a8 is 168, that is 64 + 104. Only the first 32 bytes match the plain vector: the tag after
  // them covers the transcript, which now includes the responder's payload.
  EXPECT_EQ(to_hex(frame(*m3)),
            "00a887f864c11ba449f46a0a4f4e2eacbb7b0457784f4fca1937f572c93603e9c4d9845a8f0fc8543a6e9283f1ee2c3a8cb20232"
            "0cd7b9b479fd98c480fafdd61f5e93858f566ed8b6e39a20b486d45185eb32978db15c655ce1de6fbbdffb953a0c39f0b45a87a12"
            "bdc01aee67172c64b22b78e1170970225393bcdaf4d88e502fc1b160fd8ebc2f9bab60db8d2f09cc148c20dbe810831018a48141"
            "4c8eaeca40cb2af8d2c1b5bd84c");
  auto got_i = r.read_message(*m3);
  ASSERT_TRUE(got_i);
  auto remote_i = verify_payload(*got_i, *r.remote_static());
  ASSERT_TRUE(remote_i);
  EXPECT_EQ(remote_i->peer_id.to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  // The hash covers the whole transcript, so equal values mean that both sides saw the same
  // messages.
  EXPECT_EQ(to_hex(i.handshake_hash()), "113ebe85068b15b6761d4c776739b64736958a947d8eb6bc3a3a512712804f01");
  EXPECT_EQ(i.handshake_hash(), r.handshake_hash());

  // The first transport frame: the muxer proposal of multistream-select.
  auto [send, receive] = i.split();
  // Two lines, each behind a length byte: 1 + 19 and 1 + 13 bytes make 34, and with the tag 50,
  // the 0x0032 of the frame.
  auto plain = H("132f6d756c746973747265616d2f312e302e300a 0d2f79616d75782f312e302e300a");
  Bytes cipher(plain.size() + kTagSize);
  ASSERT_TRUE(send.encrypt({}, plain, cipher.data()));
  EXPECT_EQ(to_hex(frame(cipher)),
            "0032cf64f132a50d086f7b026f8df065084c87a8a25d8cc5a4a4c6186d9270d7337d64540f87c4db9ed47ec572b2f16a0eaaad2a");
}

// Tampering anywhere in the handshake ends it: a flipped bit in message 2
// or 3, a payload signed over another static key, a payload without a key.
TEST(NoiseVector, TamperedHandshakesFail) {
  {
    auto [i, r] = vector_pair();
    ASSERT_TRUE(r.read_message(*i.write_message({})));
    auto m2 = *r.write_message(make_payload(identity_b(), r.local_static_public(), {}));
    // Byte 40 lies in the sealed static key, which takes bytes 32 to 79, so its tag no longer
    // matches.
    m2[40] ^= 1;
    auto got = i.read_message(m2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), make_error_code(Errc::handshake_failed));
  }
  {
    auto [i, r] = vector_pair();
    ASSERT_TRUE(r.read_message(*i.write_message({})));
    ASSERT_TRUE(i.read_message(*r.write_message({})));
    auto m3 = *i.write_message({});
    // The last byte belongs to the tag of the empty payload; the static key before it still opens.
    m3.back() ^= 0x80;
    EXPECT_FALSE(r.read_message(m3));
  }
  {
    auto [i, r] = vector_pair();
    ASSERT_TRUE(r.read_message(*i.write_message({})));
    // Signed over the initiator's static key instead of its own.
    auto wrong = make_payload(identity_b(), i.local_static_public(), {});
    // Reading succeeds because the Noise layer does not judge the payload's contents; only
    // verify_payload finds that the signature covers another key.
    auto got = i.read_message(*r.write_message(wrong));
    ASSERT_TRUE(got);
    auto verified = verify_payload(*got, *i.remote_static());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), make_error_code(Errc::handshake_failed));
  }
  // The first input is an empty second field with no key before it, the second a varint that never
  // ends.
  EXPECT_FALSE(verify_payload(H("12 00"), Bytes(32)));
  EXPECT_FALSE(verify_payload(H("ff ff"), Bytes(32)));
  // Out of turn and short messages.
  auto [i, r] = vector_pair();
  // 32 bytes would be a fitting length for message 1, so it is the turn that is refused: the
  // initiator has to write first.
  EXPECT_FALSE(i.read_message(Bytes(32)));
  EXPECT_FALSE(r.write_message({}));
  auto [i2, r2] = vector_pair();
  // One byte short of an ephemeral key.
  EXPECT_FALSE(r2.read_message(Bytes(31)));
}

struct Outcome {
  transport::IoResult<Secured> initiator;
  transport::IoResult<Secured> responder;
};

// Runs both ends on one context and returns only when both have a result. The spawned responder
// refers to locals of this function, so returning earlier would leave it with dangling references.
Outcome run_handshake(const std::optional<PeerId>& expected, std::span<const std::string> initiator_muxers = {}) {
  boost::asio::io_context context;
  auto [a, b] = testing::tcp_pair(context);
  auto ia = identity_a();
  auto ib = identity_b();
  // Empty means still running, which is distinct from finished with an error.
  std::optional<transport::IoResult<Secured>> responder;
  boost::asio::co_spawn(
      context,
      [&]() -> transport::Awaitable<void> {
        // An empty expected id lets the responder accept whichever peer proves its identity.
        const std::span<const std::string> none;
        const std::optional<PeerId> anyone;
        responder.emplace(co_await handshake(*b, Role::Responder, ib, none, anyone));
      },
      boost::asio::detached);
  auto initiator = testing::run(context, handshake(*a, Role::Initiator, ia, initiator_muxers, expected));
  // After a failure the responder may still wait for message 3; aborting the initiator's stream
  // ends that wait, without which the loop below might never finish.
  if (!initiator) a->abort();
  while (!responder) context.run_one();
  return Outcome{std::move(initiator), std::move(*responder)};
}

TEST(NoiseHandshake, BothSidesLearnEachOther) {
  const std::string muxers[] = {"/yamux/1.0.0"};
  auto outcome = run_handshake(PeerId::from_public_key(identity_b().public_key()), muxers);
  ASSERT_TRUE(outcome.initiator);
  ASSERT_TRUE(outcome.responder);
  EXPECT_EQ(outcome.initiator->remote.peer_id, PeerId::from_public_key(identity_b().public_key()));
  EXPECT_EQ(outcome.responder->remote.peer_id, PeerId::from_public_key(identity_a().public_key()));
  // Each side reports the muxers the other one offered: the initiator sent one and the responder
  // none.
  EXPECT_EQ(outcome.responder->remote.muxers, std::vector<std::string>{"/yamux/1.0.0"});
  EXPECT_TRUE(outcome.initiator->remote.muxers.empty());
}

TEST(NoiseHandshake, DialingTheWrongPeerFails) {
  // The initiator expects its own id, while identity_b answers.
  auto outcome = run_handshake(PeerId::from_public_key(identity_a().public_key()));
  ASSERT_FALSE(outcome.initiator);
  EXPECT_EQ(outcome.initiator.error(), make_error_code(Errc::peer_id_mismatch));
  // The responder completes only on message 3, so its failure shows that the initiator gave up
  // before a usable channel existed on either side.
  EXPECT_FALSE(outcome.responder);
}

}  // namespace
}  // namespace libp2p::noise
