// The library writes its objects itself (it depends on nothing of Zarnu's),
// so this test checks that its byte forms are exactly what the project's
// compact byte serialiser gives for the same fields in
// declaration order, and that the serialiser reads them back.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/src/compact_bytes.h"
#include "groupcred/tests/test_support.h"

namespace groupcred::testing {
namespace {

namespace compact = zarnu_common::compact;
using Raw32 = std::array<std::uint8_t, 32>;

// AuthCredentialPresentation's fields as plain arrays.
struct PresentationFields {
  std::uint8_t version = 0;
  std::uint32_t day = 0;
  std::array<Raw32, 5> commitments{};
  // The challenge c, then one response for each of the five witnesses.
  std::array<Raw32, 6> proof{};

  // This order is the layout under test: 1 + 4 + 5·32 + 6·32 = 357 bytes, with no counts before
  // the arrays.
  void write(compact::Writer& w) const {
    w.u8(version);
    w.u32(day);
    for (const auto& c : commitments) w.array(c);
    for (const auto& s : proof) w.array(s);
  }
  static PresentationFields read(compact::Reader& r) {
    PresentationFields f;
    f.version = r.u8();
    f.day = r.u32();
    for (auto& c : f.commitments) c = r.array<32>();
    for (auto& s : f.proof) s = r.array<32>();
    return f;
  }
};

// AuthCredentialResponse's fields: version, t, U, V, the proof's 7 scalars.
struct ResponseFields {
  std::uint8_t version = 0;
  std::array<Raw32, 10> fields{};

  void write(compact::Writer& w) const {
    w.u8(version);
    for (const auto& f : fields) w.array(f);
  }
  static ResponseFields read(compact::Reader& r) {
    ResponseFields f;
    f.version = r.u8();
    for (auto& x : f.fields) x = r.array<32>();
    return f;
  }
};

TEST(CompactLayout, ObjectsAreTheirFieldsInOrder) {
  const auto server = ServerSecretParams::generate(fresh());
  const auto group = GroupSecretParams::derive(GroupMasterKey(fresh()));
  const auto aci = fresh_aci();
  // The day must match the one given to receive below, which otherwise returns nothing to
  // dereference.
  const auto response = server.issue(fresh(), aci, 7);
  const auto presentation =
      server.public_params().present(fresh(), group, *server.public_params().receive(aci, 7, response));

  PresentationFields pf{AuthCredentialPresentation::kVersion,
                        presentation.day,
                        {presentation.c_x0.bytes(), presentation.c_x1.bytes(), presentation.c_y1.bytes(),
                         presentation.c_y2.bytes(), presentation.c_v.bytes()},
                        {}};
  for (std::size_t i = 0; i < 6; ++i) pf.proof[i] = presentation.proof[i].bytes();
  // Comparing whole buffers catches a swapped field, a big-endian day or an added length prefix
  // alike.
  EXPECT_EQ(compact::to_bytes(pf), presentation.serialize());

  ResponseFields rf{AuthCredentialResponse::kVersion, {response.t.bytes(), response.u.bytes(), response.v.bytes()}};
  // Slots 0 to 2 hold t, U and V, so the proof's seven scalars fill 3 to 9.
  for (std::size_t i = 0; i < 7; ++i) rf.fields[3 + i] = response.proof[i].bytes();
  EXPECT_EQ(compact::to_bytes(rf), response.serialize());

  // Read back by the project's serialiser, trailing bytes ignored.
  auto bytes = presentation.serialize();
  // Makes the input 358 bytes, one more than the object, to show that the extra byte does not fail
  // the read.
  bytes.push_back(0x99);
  const auto back = compact::from_bytes<PresentationFields>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->day, presentation.day);
  // The last commitment covers bytes 133 to 164, so a match also shows that the version, the day
  // and four earlier arrays took up their expected widths.
  EXPECT_EQ(back->commitments[4], presentation.c_v.bytes());
}

TEST(Concurrency, KeeperVerifiesFromManyThreadsAtOnce) {
  const auto server = ServerSecretParams::generate(fresh());
  const auto group = GroupSecretParams::derive(GroupMasterKey(fresh()));
  const auto aci = fresh_aci();
  // One credential is made up front and only read by the threads, each of which makes its own
  // presentations from it.
  const auto credential = *server.public_params().receive(aci, 9, server.issue(fresh(), aci, 9));
  std::vector<std::thread> threads;
  // Each thread adds to its own slot, so plain ints need no lock or atomic.
  std::array<int, 4> accepted{};
  for (std::size_t t = 0; t < accepted.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const auto p = server.public_params().present(fresh(), group, credential);
        // Adds 1 for each accepted presentation. Day 9 checked on day 10 is inside the window, as
        // 8 ≤ 10 ≤ 11, so a refusal here cannot come from the date.
        accepted[t] += server.verify(group.public_params(), p, 10) == std::optional(group.group_id());
      }
    });
  }
  // Joining first makes the threads' writes visible here and keeps the captured locals alive until
  // the threads are done with them.
  for (auto& th : threads) th.join();
  for (const int a : accepted) EXPECT_EQ(a, 3);
}

}  // namespace
}  // namespace groupcred::testing
