// The parts of admission that need no keeper: sealing and opening pass
// contents and verdicts, where a joined share is mounted, the outputs of
// the admission commands and pass_pending.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/src/block_on.h"
#include "common/src/compact_bytes.h"
#include "common/src/params.h"
#include "common/src/random.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/pass/mount.h"
#include "protocol/src/client/commands/pass/outputs.h"
#include "protocol/src/client/commands/pass/pending.h"
#include "protocol/src/client/commands/pass/verdict.h"
#include "protocol/src/client/data/pass.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/tree.h"
#include "protocol/src/client/rsa/rsa.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::testing {
namespace {

namespace cmd = client::commands::pass;
namespace data = client::data;
namespace messages = client::messages;
namespace rsa = client::rsa;
using client::Client;
using types::InviteMasterKey;
using types::ShareMasterKey;
using zarnu_common::commands::write_output;

// Fills every field the tests look at, so that a field lost between sealing and opening shows up
// in the encoded comparison.
messages::PassContent sample_content() {
  messages::PassContent content;
  content.set_uid(std::string(16, '\x07'));
  content.set_name("Alice");
  content.set_message("let me in");
  content.mutable_first_distr()->set_sender("3f1c0a4e-0000-4000-8000-000000000001");
  content.mutable_first_distr()->set_message("\x01\x02");
  content.set_key(std::string(276, '\x05'));
  return content;
}

// What invite_create leaves at the keeper: the invite key sealed under the
// share's parameters.
std::vector<std::uint8_t> sealed_invite_key(const ShareMasterKey& share, std::span<const std::uint8_t> key) {
  // The key comes in as a plain span, so a test can also seal one of the wrong length, such as 31
  // bytes.
  return share.derive_params().encrypt_blob(zarnu_common::random_array<32>(), key);
}

// Two layers are opened: the share's parameters give the invite key, and the parameters derived
// from that key give the content. The member therefore needs only the share's secrets and what the
// keeper holds.
TEST(PassContentSealing, AMemberOpensWhatTheNewcomerSealed) {
  const auto share = ShareMasterKey::generate();
  const auto invite = InviteMasterKey::generate();
  const auto key = sealed_invite_key(share, invite.serialize());
  const auto content = sample_content();

  const auto once = Client::encrypt_pass_content(invite, content);
  const auto twice = Client::encrypt_pass_content(invite, content);
  EXPECT_NE(once, twice) << "fresh randomness for every sealing";
  // Sealing adds a fixed 29 bytes to the encoded message, whatever its content.
  EXPECT_EQ(once.size(), messages::encode(content).size() + 29);
  for (const auto& sealed : {once, twice}) {
    auto opened = Client::decrypt_pass_content(share.derive_params(), key, sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    // The messages are compared by their encoded bytes, which covers all their fields at once.
    EXPECT_EQ(messages::encode(*opened), messages::encode(content));
  }

  // A pass with nothing but a uid still opens: the missing distribution stays absent and the
  // missing name reads as an empty string.
  messages::PassContent bare;
  bare.set_uid(std::string(16, '\x01'));
  auto opened = Client::decrypt_pass_content(share.derive_params(), key, Client::encrypt_pass_content(invite, bare));
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened->has_first_distr());
  EXPECT_EQ(opened->name(), "");
}

// Each row breaks one layer and leaves the others intact, so the error text tells which step
// refused: opening a seal, reading the invite key, or decoding the message.
TEST(PassContentSealing, WhatDoesNotOpenGivesItsError) {
  const auto share = ShareMasterKey::generate();
  const auto other_share = ShareMasterKey::generate();
  const auto invite = InviteMasterKey::generate();
  const auto other_invite = InviteMasterKey::generate();
  const auto content = Client::encrypt_pass_content(invite, sample_content());
  // Needed by the last row, which seals a bad plaintext under the right invite so that only the
  // decoding can fail.
  const auto invite_params = invite.derive_params();

  struct Case {
    const char* what;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> content;
    const char* text;
  };
  // The first four rows fail at a seal and share one text. The 31-byte key is sealed correctly, so
  // it opens and then falls one byte short of the 32 a master key needs. The byte 0xFF announces a
  // further varint byte that never comes, hence the invalid varint.
  const Case cases[] = {
      {"content of another invite of the share", sealed_invite_key(share, other_invite.serialize()), content,
       "[E30011] verification failure"},
      {"the invite key of another share", sealed_invite_key(other_share, invite.serialize()), content,
       "[E30011] verification failure"},
      {"an empty sealed key", {}, content, "[E30011] verification failure"},
      {"an empty content", sealed_invite_key(share, invite.serialize()), {}, "[E30011] verification failure"},
      {"an opened invite key of 31 bytes", sealed_invite_key(share, std::vector<std::uint8_t>(31, 1)), content,
       "[E30012] not enough bytes (need 32, got 31)"},
      {"opened content that is no PassContent", sealed_invite_key(share, invite.serialize()),
       invite_params.encrypt_blob(zarnu_common::random_array<32>(), std::vector<std::uint8_t>{0xFF}),
       "[E30004] failed to decode Protobuf message: invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = Client::decrypt_pass_content(share.derive_params(), c.key, c.content);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), c.text);
  }
}

// One key pair for the file: each takes a prime search.
const rsa::PrivateKey& newcomer_key() {
  // Made on the first call and kept until the process ends, so the returned reference stays valid
  // and later tests reuse the pair.
  static const rsa::PrivateKey key = rsa::generate_blocking();
  return key;
}

// Sized to fit one RSA block: the field values take 32 + 36 + 120 = 188 bytes before the protobuf
// framing, against a sealed size of 256.
messages::Verdict sample_verdict() {
  messages::Verdict verdict;
  verdict.set_master(std::string(32, '\x09'));
  verdict.mutable_first_distr()->set_sender("3f1c0a4e-0000-4000-8000-000000000002");
  verdict.mutable_first_distr()->set_message(std::string(120, '\x03'));
  return verdict;
}

TEST(VerdictSealing, TheNewcomerOpensTheVerdictSealedToItsKey) {
  // Both keys go through their compact byte form because the verdict functions take serialised
  // keys, not key objects.
  const auto public_key = zarnu_common::compact::to_bytes(newcomer_key().public_key());
  const auto private_key = zarnu_common::compact::to_bytes(newcomer_key());
  auto sealed = cmd::encrypt_verdict(public_key, sample_verdict());
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  // One RSA block of the 2048-bit key; the size does not depend on the verdict's length.
  EXPECT_EQ(sealed->size(), 256u);
  auto opened = cmd::decrypt_verdict(private_key, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(messages::encode(*opened), messages::encode(sample_verdict()));
}

// Sealing is tried first with a bad plaintext and a bad key; the table then covers opening, from
// the private key through the decryption to the protobuf decoding.
TEST(VerdictSealing, FailuresOfEachStep) {
  const auto public_key = zarnu_common::compact::to_bytes(newcomer_key().public_key());
  const auto private_key = zarnu_common::compact::to_bytes(newcomer_key());
  // A second, unrelated pair, generated here because `newcomer_key` hands out the same one on each
  // call.
  const auto other_key = zarnu_common::compact::to_bytes(rsa::generate_blocking());

  auto too_long = sample_verdict();
  // 300 bytes in this field alone exceed the 256-byte block, so the verdict cannot be sealed
  // whole.
  too_long.mutable_first_distr()->set_message(std::string(300, '\x03'));
  auto refused = cmd::encrypt_verdict(public_key, too_long);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "[E30013] data too large for key size");
  // One byte short of the 8 that the key reader asks for first, so the failure comes from reading
  // the key and not from the encryption.
  auto unreadable = cmd::encrypt_verdict(std::vector<std::uint8_t>(7, 0), sample_verdict());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().text(), "[E30012] not enough bytes (need 8, got 7)");

  // Encrypts any plaintext directly, without `encrypt_verdict`, so that the decryption succeeds
  // and the decoder is what fails. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value; an empty result stands for the failure.
  const auto seal = [&](const std::vector<std::uint8_t>& plain) {
    auto sealed = rsa::encrypt(newcomer_key().public_key(), plain);
    EXPECT_TRUE(sealed.ok());
    return sealed.ok() ? *sealed : std::vector<std::uint8_t>{};
  };
  auto sealed = cmd::encrypt_verdict(public_key, sample_verdict());
  ASSERT_TRUE(sealed.ok());
  messages::Verdict no_distr;
  no_distr.set_master(std::string(32, '\x09'));

  struct Case {
    const char* what;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> sealed;
    const char* text;
  };
  // In the row with the shortened key, 8 of its 100 bytes have been read when the 64-digit number
  // is due, which leaves the 92 named in the text. The last two rows decrypt properly and fail
  // only as messages: one lacks a required field, the other is a lone 0xFF.
  const Case cases[] = {
      {"another pass's private key", other_key, *sealed, "[E30013] decryption error"},
      {"a stored key cut short", std::vector<std::uint8_t>(private_key.begin(), private_key.begin() + 100), *sealed,
       "[E30012] not enough bytes (number of 64 digits, 92 bytes left)"},
      {"an empty verdict", private_key, {}, "[E30013] decryption error"},
      {"a verdict without first distribution", private_key, seal(messages::encode(no_distr)),
       "[E30004] failed to decode Protobuf message: Verdict.first_distr: field is absent"},
      {"a plaintext that is no protobuf", private_key, seal({0xFF}),
       "[E30004] failed to decode Protobuf message: invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = cmd::decrypt_verdict(c.key, c.sealed);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), c.text);
  }
}

// Runs 2500 rounds of each of four alterations. No altered verdict may open, and each must end in
// one of two known errors rather than a crash.
TEST(VerdictSealing, AlteredVerdictsEndInAnError) {
  const auto public_key = zarnu_common::compact::to_bytes(newcomer_key().public_key());
  const auto private_key = zarnu_common::compact::to_bytes(newcomer_key());
  auto sealed = cmd::encrypt_verdict(public_key, sample_verdict());
  ASSERT_TRUE(sealed.ok());
  // The fixed seed lets a failing round be reproduced from its number.
  std::mt19937 random(30);
  for (int i = 0; i < 10000; ++i) {
    auto altered = *sealed;
    switch (i % 4) {
      case 0:  // one flipped bit
        // The mask has exactly one bit set, so the byte is certain to change.
        altered[random() % altered.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      case 1:  // one byte replaced
        // The mask lies between 1 and 255; a zero would leave the verdict unaltered and the round
        // would fail wrongly.
        altered[random() % altered.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
        break;
      case 2:  // cut short
        // The new length is 0 to 255 for a 256-byte verdict, so it is strictly shorter and may be
        // empty.
        altered.resize(random() % altered.size());
        break;
      default:  // grown
        // Adds 1 to 16 bytes; the leading 1 rules out a round that adds nothing.
        altered.resize(altered.size() + 1 + random() % 16, static_cast<std::uint8_t>(random()));
        break;
    }
    auto opened = cmd::decrypt_verdict(private_key, altered);
    ASSERT_FALSE(opened.ok()) << "alteration " << i;
    const auto& text = opened.error().text();
    // `rfind` from position 0 tests for a prefix. The decoding error is accepted beside the
    // decryption error, for an altered block whose decryption yields bytes that are no verdict.
    ASSERT_TRUE(text.rfind("[E30013] ", 0) == 0 || text.rfind("[E30004] ", 0) == 0) << text;
  }
}

TEST(MountName, NamesNoPathCanReachBecomeShare) {
  struct Case {
    std::string given;
    const char* mounted;
  };
  // Only names that cannot be one path component are replaced: empty, dot, dot-dot, or holding a
  // slash or a NUL. Three dots and a single space are ordinary names and stay. The NUL row gives
  // its length of 3, since a plain literal would end at "a".
  const Case cases[] = {
      {"Photos", "Photos"},
      {"", "share"},
      {".", "share"},
      {"..", "share"},
      {"a/b", "share"},
      {"/", "share"},
      {std::string("a\0b", 3), "share"},
      {"...", "..."},
      {" ", " "},
      {"Photos (2)", "Photos (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::mount_base_name(c.given), c.mounted) << c.given;
}

// Adds nothing to the store fixture; it gives the mount tests their own suite name.
class MountEntry : public StoreTest {};

TEST_F(MountEntry, TakesTheFirstFreeNameBelowTheGivenDirectory) {
  ASSERT_TRUE(client::files::mkdir("/Photos", false).ok());
  ASSERT_TRUE(client::files::mkdir("/Photos (2)", false).ok());
  ASSERT_TRUE(client::files::mkdir("/a", false).ok());
  ASSERT_TRUE(client::files::mkdir("/share", false).ok());
  // Created and removed again, so that the last row can show that a removed entry's name is free.
  ASSERT_TRUE(client::files::mkdir("/gone", false).ok());
  auto gone = client::files::entries::get("/gone");
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(client::files::entries::remove(*gone).ok());
  auto a = client::files::entries::get("/a");
  ASSERT_TRUE(a.ok());
  auto root = client::files::entries::get("/");
  ASSERT_TRUE(root.ok());

  // `path` is the directory to mount under, with no value meaning the root; `parent` is the id
  // expected for it.
  struct Case {
    std::optional<std::string> path;
    std::string share_name;
    std::uint64_t parent;
    const char* name;
  };
  // The suffix counts up from 2 until a name is free: "Photos" and "Photos (2)" exist, so the
  // result is "Photos (3)". It is added to the whole given name, so a taken "Photos (2)" becomes
  // "Photos (2) (2)". Only the target directory counts: "/a" holds no "Photos", so the name stays
  // bare there. Replacement by "share" comes first, and that name is taken too, which gives "share
  // (2)".
  const Case cases[] = {
      {std::nullopt, "Photos", root->id, "Photos (3)"},
      {"/", "Photos (2)", root->id, "Photos (2) (2)"},
      {"/a", "Photos", a->id, "Photos"},
      {"/a/", "Photos", a->id, "Photos"},
      {std::nullopt, "", root->id, "share (2)"},
      {std::nullopt, "a/b", root->id, "share (2)"},
      {std::nullopt, "gone", root->id, "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share_name);
    auto mount = cmd::mount_entry(c.path, c.share_name);
    ASSERT_TRUE(mount.ok()) << mount.error().text();
    EXPECT_EQ(mount->parent, c.parent);
    EXPECT_EQ(mount->name, c.name);
    EXPECT_EQ(mount->kind, data::EntryKind::Dir);
    EXPECT_EQ(mount->id, 0u) << "not saved";
  }
}

TEST_F(MountEntry, AParentThatIsMissingOrAFileIsRefusedWithThePathAsGiven) {
  ASSERT_TRUE(client::files::mkdir("/d", false).ok());
  auto file = client::files::entries::create_file(client::files::entries::get("/d")->id, "a.txt");
  ASSERT_TRUE(file.ok());
  // Counted after the setup, so the check at the end shows that the refused calls left no entry
  // behind.
  const auto before = count("client_entry");
  struct Case {
    std::string path;
    const char* text;
  };
  // The last two rows name the same file and differ only in the trailing slash, which the error
  // text must keep.
  const Case cases[] = {
      {"/nope", "[E30203] entry not found `/nope`"},
      {"/d/a.txt", "[E30218] not a directory `/d/a.txt`"},
      {"/d/a.txt/", "[E30218] not a directory `/d/a.txt/`"},
  };
  for (const auto& c : cases) {
    auto mount = cmd::mount_entry(c.path, "Photos");
    ASSERT_FALSE(mount.ok()) << c.path;
    EXPECT_EQ(mount.error().text(), c.text);
  }
  EXPECT_EQ(count("client_entry"), before);
}

TEST(AdmissionOutputs, JsonAndDebugForms) {
  // Absent and empty are kept apart: an absent field prints as null or None, an empty one as "" or
  // Some("").
  const cmd::PassLsOutput ls({cmd::PassInfo{"P1", "Alice", std::nullopt}, cmd::PassInfo{"P2", std::nullopt, ""}});
  EXPECT_EQ(write_output(ls),
            R"({"PassLsOutput":[{"pid":"P1","name":"Alice","message":null},{"pid":"P2","name":null,"message":""}]})");
  EXPECT_EQ(ls.debug(), R"(PassLsOutput([PassInfo { pid: "P1", name: Some("Alice"), message: None }, )"
                        R"(PassInfo { pid: "P2", name: None, message: Some("") }]))");
  // With no passes the value is an empty array, not null.
  EXPECT_EQ(write_output(cmd::PassLsOutput(std::vector<cmd::PassInfo>{})), R"({"PassLsOutput":[]})");

  const cmd::PassPendingOutput pending({cmd::PassPendingInfo{"P1"}});
  EXPECT_EQ(write_output(pending), R"({"PassPendingOutput":[{"pid":"P1"}]})");
  EXPECT_EQ(pending.debug(), R"(PassPendingOutput([PassPendingInfo { pid: "P1" }]))");

  // Outputs made of one string carry it directly as the value, without an object around it.
  EXPECT_EQ(write_output(cmd::InviteCreateOutput("3xy")), R"({"InviteCreateOutput":"3xy"})");
  EXPECT_EQ(cmd::InviteCreateOutput("3xy").debug(), R"(InviteCreateOutput("3xy"))");
  EXPECT_EQ(write_output(cmd::PassCreateOutput("Pid")), R"({"PassCreateOutput":"Pid"})");
  EXPECT_EQ(cmd::PassCreateOutput("Pid").debug(), R"(PassCreateOutput("Pid"))");

  // The share's fields sit directly under the output's name in JSON, while the debug form also
  // names the `ShareInfo` type.
  const cmd::PassJoinOutput join(client::commands::share::ShareInfo{"S1", "/shared/Photos"});
  EXPECT_EQ(write_output(join), R"({"PassJoinOutput":{"id":"S1","path":"/shared/Photos"}})");
  EXPECT_EQ(join.debug(), R"(PassJoinOutput(ShareInfo { id: "S1", path: "/shared/Photos" }))");
}

class PassPending : public StoreTest {
 protected:
  // Derives the ids from `n`, so different numbers give different passes: 9 fills `pid` with 9,
  // `iid` with 109 and `user` with 59. The identity and the share name are the same for all.
  data::pass::Pass pass(std::uint8_t n) {
    data::pass::Pass p;
    p.pid.fill(n);
    p.iid.fill(static_cast<std::uint8_t>(n + 100));
    p.identity = "k51";
    p.user.fill(static_cast<std::uint8_t>(n + 50));
    p.my_distr.set_sender("sender " + std::to_string(n));
    p.share_name = "Photos";
    p.key = std::vector<std::uint8_t>(8, n);
    return p;
  }
  // Runs the command to its end on this thread and returns its JSON, or the error's text after
  // recording a test failure. `pending` outlives the coroutine because `block_on` returns only
  // when that is done.
  std::string run(const zarnu_common::commands::Param* param) {
    const cmd::pending::Pending pending;
    auto out = zarnu_common::block_on([&] { return pending.execute(param); });
    EXPECT_TRUE(out.ok());
    return out.ok() ? write_output(**out) : out.error().text();
  }
};

// Pass 9 is filed before pass 1, so a list sorted by pid would come out in the other order and
// fail.
TEST_F(PassPending, ListsEveryFiledPassInFilingOrderWhateverTheParameter) {
  EXPECT_EQ(run(nullptr), R"({"PassPendingOutput":[]})");
  ASSERT_TRUE(data::pass::insert(pass(9)).ok());
  ASSERT_TRUE(data::pass::insert(pass(1)).ok());
  // Built from the pids' 32 raw bytes, so the base58 form of the output is checked as well.
  const auto expected = R"({"PassPendingOutput":[{"pid":")" + libp2p::base58::encode(std::vector<std::uint8_t>(32, 9)) +
                        R"("},{"pid":")" + libp2p::base58::encode(std::vector<std::uint8_t>(32, 1)) + R"("}]})";
  EXPECT_EQ(run(nullptr), expected);
  // A parameter object where null was passed before must make no difference to the list.
  zarnu_common::params::PassLs other;
  EXPECT_EQ(run(&other), expected);
}

TEST_F(PassPending, AStoreFailureIsE30000) {
  // Removing the table makes the command's query fail while the store itself stays open.
  ASSERT_TRUE(raw().execute_batch("DROP TABLE client_pass").ok());
  const cmd::pending::Pending pending;
  auto out = zarnu_common::block_on([&] { return pending.execute(nullptr); });
  ASSERT_FALSE(out.ok());
  // Only the code is compared, since the rest of the text comes from the database.
  EXPECT_EQ(out.error().text().rfind("[E30000] ", 0), 0u) << out.error().text();
}

}  // namespace
}  // namespace zarnu_protocol::testing
