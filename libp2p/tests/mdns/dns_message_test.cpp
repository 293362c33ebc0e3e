// DNS messages as mDNS carries them: the query of the wire reference byte
// for byte, compression pointers as go-libp2p writes them, and every kind
// of malformed packet refused whole.
#include "libp2p/src/mdns/dns_message.h"

#include <gtest/gtest.h>

#include "libp2p/src/mdns/peer_records.h"
#include "libp2p/tests/test_util.h"

namespace libp2p::testing {
namespace {

using namespace mdns;

// "_p2p._udp.local" as labels.
const char* const kServiceLabels = "04 5f703270 04 5f756470 05 6c6f63616c 00";

// The header asks one question and has id and flags zero; 000c is type PTR and 0001 class IN.
// Names compare without regard to case, as the mixed-case lookup shows.
TEST(DnsMessage, TheQueryOfTheWireReference) {
  const Bytes wire = H(std::string("0000 0000 0001 0000 0000 0000 ") + kServiceLabels + " 000c 0001");
  EXPECT_EQ(write(make_query(kServiceName)), wire);
  auto read_back = read(wire);
  ASSERT_TRUE(read_back) << message(read_back.error());
  ASSERT_EQ(read_back->questions.size(), 1u);
  EXPECT_EQ(read_back->questions[0].name, "_p2p._udp.local");
  EXPECT_EQ(read_back->questions[0].type, type::Ptr);
  EXPECT_FALSE(read_back->is_response());
  EXPECT_TRUE(asks_for(*read_back, "_P2P._udp.LOCAL"));
  EXPECT_FALSE(asks_for(*read_back, "_other._udp.local"));
}

// A pointer is two bytes with the top two bits set, and the other 14 bits are an offset from the
// start of the message. So c027 leads to offset 39, where the label "peer" is followed by c00c,
// which leads on to offset 12: the name is peer._p2p._udp.local. Inserting bytes before a
// pointer's target means recomputing that pointer.
TEST(DnsMessage, CompressedNamesAndEveryRecordKind) {
  // A response as go writes it: the PTR's target and the later owners
  // point back into earlier names; the QU and cache-flush bits are set.
  const Bytes wire = H(std::string("0000 8400 0000 0001 0000 0004 ") +
                       // 12: PTR _p2p._udp.local -> peer._p2p._udp.local ("peer" at 39)
                       kServiceLabels + " 000c 0001 00000e10 0007 04 70656572 c00c" +
                       // TXT peer._p2p._udp.local, two strings
                       " c027 0010 8001 00000e10 0008 03 616263 03 646566" +
                       // SRV 0 0 4001 peer.local ("peer" at 84, then "local" at 22)
                       " c027 0021 8001 00000e10 000d 0000 0000 0fa1 04 70656572 c016" +
                       // A peer.local 10.0.0.7, named by the SRV target
                       " c054 0001 8001 00000078 0004 0a000007" +
                       // An unknown type, skipped
                       " c00c 0063 0001 00000000 0003 010203");
  auto m = read(wire);
  ASSERT_TRUE(m) << message(m.error());
  EXPECT_TRUE(m->is_response());
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].target, "peer._p2p._udp.local");
  EXPECT_EQ(m->answers[0].ttl, 3600u);
  ASSERT_EQ(m->additionals.size(), 4u);
  const auto& txt = m->additionals[0];
  EXPECT_EQ(txt.name, "peer._p2p._udp.local");
  // The class field on the wire is 8001: the top bit becomes cache_flush and the rest is class 1,
  // so klass must compare equal to kClassIn.
  EXPECT_TRUE(txt.cache_flush);
  EXPECT_EQ(txt.klass, kClassIn);
  EXPECT_EQ(txt.strings, (std::vector<std::string>{"abc", "def"}));
  const auto& srv = m->additionals[1];
  EXPECT_EQ(srv.port, 4001);
  EXPECT_EQ(srv.target, "peer.local");
  const auto& a = m->additionals[2];
  EXPECT_EQ(a.name, "peer.local");
  EXPECT_EQ(a.address, H("0a000007"));
  // The record of unknown type still takes its place in the list with its type number.
  EXPECT_EQ(m->additionals[3].type, 0x63);

  // Written out uncompressed, it reads back the same.
  auto again = write(*m);
  ASSERT_TRUE(again);
  // Repeated names are spelled out in full, so the size grows while the parsed message stays
  // equal.
  EXPECT_GT(again->size(), wire.size());
  EXPECT_EQ(read(*again).value(), *m);
}

TEST(DnsMessage, MalformedPacketsAreRefusedWhole) {
  // Flags 8400 mark a response, and the counts announce one answer, so the appended bytes are read
  // as a record starting at offset 12.
  const std::string header_one_answer = "0000 8400 0000 0001 0000 0000 ";
  std::string strings_300;
  // Each string is a length byte and one letter, so 300 of them fill 600 bytes, the 0258 given as
  // record length. Only their number is wrong.
  for (int i = 0; i < 300; ++i) strings_300 += "01 61";
  std::string long_name;
  // Each label has the legal maximum of 63 bytes, but five of them with their length bytes take
  // 320, beyond the 255 allowed for a name.
  for (int i = 0; i < 5; ++i) long_name += "3f " + std::string(63 * 2, '6');
  struct Case {
    const char* what;
    Bytes packet;
    ReadError error;
  };
  // In the loop through a label, the pointer at offset 14 aims back at 12, the start of its own
  // name. Requiring a target merely before the pointer would let it circle forever. The forward
  // pointer c01c aims at offset 28, just after the record, where a valid name does stand.
  const Case cases[] = {
      {"short header", H("0000 8400 0000"), ReadError::Truncated},
      {"pointer to itself", H(header_one_answer + "c00c 0001 0001 00000000 0004 0a000001"), ReadError::ForwardPointer},
      {"pointer loop through a label", H(header_one_answer + "01 61 c00c 0001 0001 00000000 0004 0a000001"),
       ReadError::ForwardPointer},
      {"forward pointer", H(header_one_answer + "c01c 0001 0001 00000000 0004 0a000001 01 61 00"),
       ReadError::ForwardPointer},
      {"truncated record data", H(header_one_answer + "00 0010 0001 00000000 0010 03616263"), ReadError::Truncated},
      {"truncated name", H(header_one_answer + "05 6162"), ReadError::Truncated},
      {"record count beyond the data", H("0000 8400 0000 0002 0000 0000 00 0001 0001 00000000 0004 0a000001"),
       ReadError::Truncated},
      {"300 TXT strings", H(header_one_answer + "00 0010 0001 00000000 0258 " + strings_300),
       ReadError::TooManyStrings},
      {"TXT string past its record", H(header_one_answer + "00 0010 0001 00000000 0002 0561 00"), ReadError::BadRecord},
      {"A of three bytes", H(header_one_answer + "00 0001 0001 00000000 0003 0a0000"), ReadError::BadRecord},
      {"PTR name shorter than its data", H(header_one_answer + "00 000c 0001 00000000 0003 00 0000"),
       ReadError::BadRecord},
      {"label over 63 bytes", H(header_one_answer + "40" + std::string(64 * 2, '6') + "00"), ReadError::BadName},
      {"name over 255 bytes", H(header_one_answer + long_name + "00"), ReadError::BadName},
      {"reserved label type", H(header_one_answer + "80 0001 0001 00000000 0000"), ReadError::BadName},
      {"oversize", Bytes(kMaxPacket + 1, 0), ReadError::TooLarge},
  };
  for (const auto& c : cases) {
    auto m = read(c.packet);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what << ": " << message(m.error());
  }
}

TEST(DnsMessage, LimitsHoldUpToTheirEdge) {
  // 64 TXT strings and a 9000-byte packet are still read.
  std::string strings_64;
  // 64 strings of two bytes make 128, the record length 0080.
  for (int i = 0; i < 64; ++i) strings_64 += "01 61";
  EXPECT_TRUE(read(H("0000 8400 0000 0001 0000 0000 00 0010 0001 00000000 0080 " + strings_64)));
  // Header, root name and fixed record fields take 12 + 1 + 10 = 23 bytes, and the data length
  // 2311 is 8977, together exactly 9000. The resize supplies that data.
  Bytes padded = H("0000 8400 0000 0001 0000 0000 00 0063 0001 00000000 2311");
  padded.resize(kMaxPacket, 0);
  EXPECT_TRUE(read(padded));
}

TEST(DnsMessage, NamesThatCannotBeWrittenAreRefused) {
  // The first three names contain an empty label, which on the wire would be the zero byte that
  // ends a name. The last has a label of 64 bytes, one over the limit.
  for (const char* name :
       {"a..b", "trailing.", ".leading", "x.a234567890123456789012345678901234567890123456789012345678901234"}) {
    Message m = make_query(name);
    EXPECT_FALSE(write(m)) << name;
  }
  Message txt;
  // A TXT string is preceded by a single length byte, so 255 is the longest that can be written
  // and 256 must fail.
  txt.answers.push_back(Record{.name = "a", .type = type::Txt, .strings = {std::string(256, 'x')}});
  EXPECT_FALSE(write(txt));
}

}  // namespace
}  // namespace libp2p::testing
