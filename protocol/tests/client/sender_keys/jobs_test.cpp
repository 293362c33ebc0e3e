// The sender-key jobs over a real client database in a temporary working
// directory: chains made by generate, encrypted and decrypted through their
// stored rows, with every step reading and writing the database.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/block_on.h"
#include "common/src/random.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/distribution.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/sender_keys/cipher.h"
#include "protocol/src/client/sender_keys/distribution.h"
#include "protocol/src/client/sender_keys/my_distribution.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::client {
namespace {

namespace asio = boost::asio;
using my_distribution::ShareId;
using sender_keys::Bytes;

// Takes a string_view so that both literals and built strings fit. A literal is measured up to its
// first zero byte, so the byte strings in the tests below hold none.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs one job to its end from the test's own thread.
template <typename T>
T run(asio::awaitable<T> job) {
  // An awaitable can be moved but not copied, so the callable holds the job by reference and moves
  // it out when called; a second call would find it empty. Temporaries passed to a job, such as
  // the bytes of B("x"), live until the full expression ends, which is after run has returned.
  return zarnu_common::block_on([&job] { return std::move(job); });
}

// Success becomes the plain text "ok", so a test table can keep successes and errors in one column
// of expected strings.
std::string text_of(const auto& result) { return result.ok() ? std::string("ok") : result.error().text(); }

// Each test in a working directory of its own holding a fresh "data".
class SenderKeyJobs : public testing::StoreTest {
 protected:
  // A share row holding a new chain of ours, whose Distribution is stored
  // as a receiving record too (as share_create does).
  struct Share {
    ShareId sid;
    messages::Distribution distr;
    messages::MyDistribution my_distr;
  };

  // With store_own false the sender has no receiving record, so its own ciphertexts can't be
  // decrypted until a test stores one. The helper returns a value, which rules out the ASSERT
  // macros here: they return without one.
  Share make_share(bool store_own = true) {
    auto chain = run(my_distribution::generate());
    EXPECT_TRUE(chain.ok()) << text_of(chain);
    Share share{zarnu_common::random_array<32>(), chain->first, chain->second};
    // The counter is raised before use, so the shares of one test get 1, 2 and so on. GoogleTest
    // builds a new fixture object for each test, which starts the count again.
    auto row = data::Share::make(share.sid, types::ShareMasterKey::generate(), zarnu_common::random_array<32>(),
                                 share.distr, share.my_distr, ++next_eid_);
    auto inserted = data::share::insert(row);
    EXPECT_TRUE(inserted.ok()) << inserted.error().text();
    // The database keeps two separate states per chain: the sending one in the share row, the
    // receiving one in the distribution row under the sender's name. Encrypting moves the first
    // and decrypting the second.
    if (store_own) {
      auto stored = run(distribution::store(share.distr));
      EXPECT_TRUE(stored.ok()) << text_of(stored);
    }
    return share;
  }

  // Reads the receiving record straight from its row, past the jobs, to show what a job really
  // wrote. A missing row fails the test and yields empty bytes.
  Bytes stored_key(const std::string& sender) {
    auto row = data::distribution::select(sender);
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? (*row)->second : Bytes{};
  }

  // The sending counterpart of stored_key: the chain as the share row has it now, which may be
  // ahead of the copy in Share that was taken at creation.
  messages::MyDistribution stored_my_distr(const ShareId& sid) {
    auto row = data::share::select(sid);
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? (*row)->my_distr : messages::MyDistribution{};
  }

  // A failed batch marks the test as failed, but ASSERT_TRUE leaves only this helper; the calling
  // test goes on with its next line.
  void sql(const std::string& batch) {
    auto done = raw().execute_batch(batch);
    ASSERT_TRUE(done.ok()) << done.error().text();
  }

 private:
  std::uint64_t next_eid_ = 0;
};

TEST_F(SenderKeyJobs, GenerateMakesFreshlyNamedChains) {
  auto a = run(my_distribution::generate());
  auto b = run(my_distribution::generate());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->first.sender(), b->first.sender());
  EXPECT_NE(a->second.distr_id(), b->second.distr_id());
  // Both generated chains go through the same checks: a lowercase UUID in groups of 8-4-4-4-12
  // characters, which puts the dashes at 8, 13, 18 and 23 and the version digit at 14.
  for (const auto* chain : {&*a, &*b}) {
    const auto& sender = chain->first.sender();
    // Both halves must carry one name: the receiving record is filed under the Distribution's
    // sender, while a sealed event is looked up by the sender that encrypt reports.
    EXPECT_EQ(sender, chain->second.sender());
    ASSERT_EQ(sender.size(), 36u);
    for (std::size_t i = 0; i < sender.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_EQ(sender[i] == '-', dash) << sender;
      if (!dash) {
        EXPECT_TRUE(std::isdigit(sender[i]) || (sender[i] >= 'a' && sender[i] <= 'f')) << sender;
      }
    }
    EXPECT_EQ(sender[14], '4') << "version 4: " << sender;
    EXPECT_EQ(chain->second.distr_id().size(), 16u);
    EXPECT_TRUE(my_distribution::parse_my_distr(chain->second).ok());
  }
}

TEST_F(SenderKeyJobs, ParseMyDistrChecksIdThenRecord) {
  auto chain = run(my_distribution::generate());
  ASSERT_TRUE(chain.ok());
  const auto good = chain->second;
  // Each call changes a fresh copy of the good chain, so no case inherits the change of an earlier
  // one. The id's bytes are all 7; its length is what varies.
  auto with = [&good](std::string sender, std::size_t id_size, std::string record) {
    auto m = good;
    m.set_sender(std::move(sender));
    m.set_distr_id(std::string(id_size, '\x07'));
    m.set_sender_key(std::move(record));
    return my_distribution::parse_my_distr(m);
  };
  const std::string record = good.sender_key();
  // Three bytes off the end leave the last field shorter than its declared length, so the record
  // no longer parses.
  const std::string damaged = record.substr(0, record.size() - 3);
  // The order of checks shows in the rows with a wrong id size: they carry the damaged record too,
  // yet expect the id's error. With a valid id of 16 bytes the same record gives the record's own
  // error.
  const struct {
    const char* name;
    std::string sender;
    std::size_t id_size;
    std::string record;
    std::string expected;
  } cases[] = {
      {"empty sender is fine", "", 16, record, "ok"},
      {"id of 0 bytes", good.sender(), 0, damaged, "[E30002] data conversion error"},
      {"id of 15 bytes", good.sender(), 15, damaged, "[E30002] data conversion error"},
      {"id of 17 bytes", good.sender(), 17, damaged, "[E30002] data conversion error"},
      {"damaged record", good.sender(), 16, damaged, "[E30010] malformed sender-key record: malformed protobuf"},
      {"empty record", good.sender(), 16, "", "[E30010] record holds no chain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(with(c.sender, c.id_size, c.record)), c.expected) << c.name;
  }
}

// One step on the creator's chain of one share, and what it must give:
// "ok" or the error text it must begin with.
struct Step {
  // For Encrypt, Store and DamageRow the runner demands success and does not look at the expected
  // text; Decrypt is the step that compares it.
  enum Kind { Encrypt, Decrypt, Store, DamageRow } kind;
  int message = 0;  // Decrypt: which ciphertext, in encryption order
  std::string expected = "ok";
};

struct Sequence {
  const char* name;
  // False leaves the sender without a receiving record until the sequence reaches a Store step.
  bool store_first;
  std::vector<Step> steps;
};

// The start of the message is enough here, since the library goes on with the counters, as in "old
// counter: 1, 0".
const std::string kDuplicate = "[E30010] duplicate message";
// The whole text of the error for a missing row, whether a decryption lacks the sender's record or
// an encryption lacks the share.
const std::string kUnknown = "[E30001] data inconsistency error";

TEST_F(SenderKeyJobs, SequencesOfOneSender) {
  using enum Step::Kind;
  // In "later first", opening message 2 steps the chain over 0 and 1 and keeps their keys, so both
  // still open afterwards. A key goes once used, hence the duplicates. Store puts back the record
  // made from the original distribution, at iteration 0: in "second store starts over" the used
  // messages 1 and 0 open again, and in "damaged record" it replaces a row that could not be read.
  const Sequence sequences[] = {
      {"in order", true, {{Encrypt}, {Encrypt}, {Encrypt}, {Decrypt, 0}, {Decrypt, 1}, {Decrypt, 2}}},
      {"later first", true, {{Encrypt}, {Encrypt}, {Encrypt}, {Decrypt, 2}, {Decrypt, 0}, {Decrypt, 1}}},
      {"interleaved",
       true,
       {{Encrypt}, {Decrypt, 0}, {Encrypt}, {Encrypt}, {Decrypt, 2}, {Encrypt}, {Decrypt, 1}, {Decrypt, 3}}},
      {"duplicate",
       true,
       {{Encrypt}, {Encrypt}, {Decrypt, 1}, {Decrypt, 1, kDuplicate}, {Decrypt, 0}, {Decrypt, 0, kDuplicate}}},
      {"unknown sender until stored", false, {{Encrypt}, {Decrypt, 0, kUnknown}, {Store}, {Decrypt, 0}}},
      {"second store starts over",
       true,
       {{Encrypt},
        {Encrypt},
        {Decrypt, 0},
        {Decrypt, 1},
        {Store},
        {Decrypt, 1},
        {Decrypt, 0},
        {Decrypt, 0, kDuplicate}}},
      {"damaged record",
       true,
       {{Encrypt}, {DamageRow}, {Decrypt, 0, "[E30010] malformed sender-key record"}, {Store}, {Decrypt, 0}}},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // A new share per sequence gives each its own sender and a chain at iteration 0, so the
    // sequences can't affect one another.
    auto share = make_share(sequence.store_first);
    const auto& sender = share.distr.sender();
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      const auto& step = sequence.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.kind) {
        case Encrypt: {
          // The text is numbered by the ciphertexts made so far, so ciphertext k holds "change k",
          // the text that Decrypt rebuilds from its step's message number.
          auto encrypted = run(my_distribution::encrypt(share.sid, B("change " + std::to_string(sent.size()))));
          ASSERT_TRUE(encrypted.ok()) << text_of(encrypted);
          EXPECT_EQ(encrypted->sender, sender);
          sent.push_back(encrypted->ciphertext);
          break;
        }
        case Decrypt: {
          // Taken before the job so that both outcomes can be judged by the row. For an unknown
          // sender both reads are empty and compare equal, which also shows that the failure
          // created no row.
          auto before = data::distribution::select(sender);
          ASSERT_TRUE(before.ok());
          // The bounds check of at turns a step that names a ciphertext not yet made into an
          // exception, not a stray read.
          auto opened = run(distribution::decrypt(sender, sent.at(step.message)));
          EXPECT_EQ(text_of(opened).substr(0, step.expected.size()), step.expected) << text_of(opened);
          auto after = data::distribution::select(sender);
          ASSERT_TRUE(after.ok());
          if (opened.ok()) {
            EXPECT_EQ(*opened, B("change " + std::to_string(step.message)));
            // This holds for late messages too: opening one does not move the chain, but it takes
            // a kept key out of the record.
            EXPECT_NE(*before, *after) << "the advanced record is stored";
          } else {
            EXPECT_EQ(*before, *after) << "a failed job leaves the row as it was";
          }
          break;
        }
        case Store: ASSERT_TRUE(run(distribution::store(share.distr)).ok()); break;
        // The bytes read as field 1 with a length of 5, holding "garba". Its first byte, 0x67, has
        // wire type 7, which protobuf does not define, so parsing fails. The row is there but
        // unreadable, unlike the missing row of an unknown sender.
        case DamageRow: ASSERT_TRUE(data::distribution::replace(sender, B("\x0a\x05garbage")).ok()); break;
      }
    }
  }
}

TEST_F(SenderKeyJobs, EncryptFailsWithoutAUsableChain) {
  auto share = make_share();
  // A random id of 32 bytes matches no share row, so the job fails at the lookup.
  auto unknown = run(my_distribution::encrypt(zarnu_common::random_array<32>(), B("x")));
  EXPECT_EQ(text_of(unknown), kUnknown);

  auto broken = share.my_distr;
  // Five bytes where 16 are needed: the id check refuses the chain although its record is still
  // good.
  broken.set_distr_id("short");
  ASSERT_TRUE(data::share::update_my_distr(share.sid, broken).ok());
  EXPECT_EQ(text_of(run(my_distribution::encrypt(share.sid, B("x")))), "[E30002] data conversion error");

  // Someone else's chain can only be read, not written to.
  broken = share.my_distr;
  // The receiving record of the same chain parses and has a chain key, but only the public half of
  // the signing pair. A sender must sign each message, so the job refuses it.
  const auto receiving = stored_key(share.distr.sender());
  broken.set_sender_key(std::string(receiving.begin(), receiving.end()));
  ASSERT_TRUE(data::share::update_my_distr(share.sid, broken).ok());
  EXPECT_EQ(text_of(run(my_distribution::encrypt(share.sid, B("x")))), "[E30010] record holds no private signing key");
}

TEST_F(SenderKeyJobs, NothingLeavesAJobWhoseStateWasNotStored) {
  auto share = make_share();
  // The trigger makes updates fail and leaves reads alone, so the job can load the chain and is
  // stopped when it writes the advanced state back. The ciphertext must then not reach the caller:
  // its iteration was not recorded as used.
  sql("CREATE TRIGGER no_update BEFORE UPDATE ON client_share BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto refused = run(my_distribution::encrypt(share.sid, B("dropped")));
  EXPECT_EQ(text_of(refused), "[E30000] disk says no");
  EXPECT_EQ(stored_my_distr(share.sid).sender_key(), share.my_distr.sender_key()) << "the row keeps its chain";
  sql("DROP TRIGGER no_update;");

  // The iteration of the dropped ciphertext is handed out again, so the
  // chain has no gap that a receiver would have to skip.
  auto sent = run(my_distribution::encrypt(share.sid, B("sent")));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sender_keys::message_iteration(sent->ciphertext), 0u);

  // The sender already has a row here, yet a trigger on INSERT stops the decryption: the record is
  // written back by an insert that replaces the row, not by an UPDATE.
  sql("CREATE TRIGGER no_insert BEFORE INSERT ON client_distribution BEGIN SELECT RAISE(ABORT, 'disk says no'); "
      "END;");
  const auto before = stored_key(sent->sender);
  EXPECT_EQ(text_of(run(distribution::decrypt(sent->sender, sent->ciphertext))), "[E30000] disk says no");
  EXPECT_EQ(stored_key(sent->sender), before);
  EXPECT_EQ(text_of(run(distribution::store(share.distr))), "[E30000] disk says no");
  sql("DROP TRIGGER no_insert;");
  // The refused job left the key unused in the stored record, so the same ciphertext opens now and
  // is no duplicate.
  auto opened = run(distribution::decrypt(sent->sender, sent->ciphertext));
  ASSERT_TRUE(opened.ok()) << text_of(opened);
  EXPECT_EQ(*opened, B("sent"));
}

// A push seals a group of changes in one job.
TEST_F(SenderKeyJobs, EncryptAllSealsAtConsecutiveIterationsAndStoresTheChainOnce) {
  auto share = make_share();
  sql("CREATE TRIGGER no_update BEFORE UPDATE ON client_share BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  // The refused group would have taken iterations 0 and 1. As the row did not change, the next
  // group must start at 0 again.
  EXPECT_EQ(text_of(run(my_distribution::encrypt_all(share.sid, {B("a"), B("b")}))), "[E30000] disk says no");
  sql("DROP TRIGGER no_update;");
  auto sealed = run(my_distribution::encrypt_all(share.sid, {B("a"), B("b"), B("c")}));
  ASSERT_TRUE(sealed.ok()) << text_of(sealed);
  ASSERT_EQ(sealed->size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*sender_keys::message_iteration((*sealed)[i].ciphertext), i) << "nothing of the refused job was used";
    EXPECT_EQ((*sealed)[i].sender, share.distr.sender());
  }
  // Iteration 3 shows that the stored chain is past the whole group of three, not just past its
  // first message.
  auto next = run(my_distribution::encrypt(share.sid, B("d")));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*sender_keys::message_iteration(next->ciphertext), 3u);
  // The second message is left out on purpose: opening iteration 2 straight after 0 shows that
  // messages of one group can be opened with gaps, like those sealed one by one.
  for (const auto& [text, event] : {std::pair{"a", (*sealed)[0]}, std::pair{"c", (*sealed)[2]}}) {
    auto opened = run(distribution::decrypt(event.sender, event.ciphertext));
    ASSERT_TRUE(opened.ok()) << text_of(opened);
    EXPECT_EQ(*opened, B(text));
  }
}

TEST_F(SenderKeyJobs, StoreRefusesWhatIsNoDistribution) {
  auto share = make_share();
  const auto before = stored_key(share.distr.sender());
  // The sender's name stays valid, so the store would hit the existing row; the check of the
  // message has to come before the write to keep that row intact.
  auto bad = share.distr;
  bad.set_message("not a distribution message");
  // The first 38 characters end inside the word "message"; the text after it is the library's
  // detail.
  EXPECT_EQ(text_of(run(distribution::store(bad))).substr(0, 38), "[E30010] malformed distribution messag");
  EXPECT_EQ(stored_key(share.distr.sender()), before);
}

// Jobs started at once, from several runtime threads, on one share.
TEST_F(SenderKeyJobs, ConcurrentEncryptionsAdvanceTheChainByExactlyN) {
  // More jobs than the four threads of the pool, so jobs overlap and also wait for one another on
  // the same share row.
  constexpr int kJobs = 24;
  auto share = make_share();
  asio::thread_pool runtime(4);

  // Each caller checks, the moment it holds its ciphertext, that the stored
  // chain is already past that ciphertext's iteration.
  auto one = [](ShareId sid, int i) -> asio::awaitable<std::pair<Bytes, bool>> {
    // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
    // what it needs after a suspension.
    auto encrypted = co_await my_distribution::encrypt(sid, B("change " + std::to_string(i)));
    // Failure is passed on as empty bytes and turned into a test failure by the loop that collects
    // the futures.
    if (!encrypted.ok()) co_return std::pair{Bytes{}, false};
    const auto iteration = *sender_keys::message_iteration(encrypted->ciphertext);
    auto row = data::share::select(sid);
    auto stored = my_distribution::parse_my_distr((*row)->my_distr);
    // The probe encrypts with a private copy of the stored record to learn which iteration comes
    // next. The copy is dropped, so the check takes no iteration from the real chain.
    sender_keys::SenderKey probe(stored->record);
    auto next = sender_keys::group_encrypt(stored->address, stored->distr_id, B("probe"), probe);
    // The comparison is "greater", not "one more", because other jobs may have moved on since. For
    // a ciphertext at iteration 5 the stored chain must give at least 6.
    co_return std::pair{encrypted->ciphertext, *sender_keys::message_iteration(*next) > iteration};
  };
  std::vector<std::future<std::pair<Bytes, bool>>> futures;
  // Each job starts without waiting for the one before. The futures stay in job order, while the
  // iterations may be handed out in another.
  for (int i = 0; i < kJobs; ++i) futures.push_back(asio::co_spawn(runtime, one(share.sid, i), asio::use_future));
  std::vector<Bytes> sent;
  std::set<std::uint32_t> iterations;
  for (auto& f : futures) {
    auto [ciphertext, stored_first] = f.get();
    ASSERT_FALSE(ciphertext.empty());
    EXPECT_TRUE(stored_first) << "a ciphertext left before its chain state was stored";
    iterations.insert(*sender_keys::message_iteration(ciphertext));
    sent.push_back(ciphertext);
  }
  // The set drops repeats, so 24 entries with 23 as the largest can only be 0 to 23: no iteration
  // used twice and none left out.
  EXPECT_EQ(iterations.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(*iterations.rbegin(), static_cast<std::uint32_t>(kJobs - 1));
  // One more encryption gets iteration 24, so the last write to the row was not an older state
  // laid over a newer one.
  auto next = run(my_distribution::encrypt(share.sid, B("next")));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*sender_keys::message_iteration(next->ciphertext), static_cast<std::uint32_t>(kJobs));

  // Decryptions at once, in any order, lose no advanced record: each
  // message opens once and is a duplicate after.
  const auto sender = share.distr.sender();
  std::vector<std::future<std::string>> opened;
  for (const auto& ciphertext : sent) {
    // This lambda object is gone at the end of each loop pass while its coroutine may still be
    // running. Arguments by value are kept in the coroutine; captures would not be.
    auto open = [](std::string from, Bytes c) -> asio::awaitable<std::string> {
      auto plaintext = co_await distribution::decrypt(from, c);
      co_return plaintext.ok() ? std::string(plaintext->begin(), plaintext->end()) : plaintext.error().text();
    };
    opened.push_back(asio::co_spawn(runtime, open(sender, ciphertext), asio::use_future));
  }
  std::set<std::string> plaintexts;
  for (auto& f : opened) plaintexts.insert(f.get());
  EXPECT_EQ(plaintexts.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(plaintexts.count("change 0"), 1u);
  // If one decryption had written its record over another's, a key already used would be back in
  // the row and its message would open again. A duplicate for each message rules that out.
  for (const auto& ciphertext : sent) {
    EXPECT_EQ(text_of(run(distribution::decrypt(sender, ciphertext))).substr(0, kDuplicate.size()), kDuplicate);
  }
  runtime.join();
}

namespace pulled {

// Puts the four outcomes of open into text for the tests' tables. The last line takes what remains
// to be Unopenable; std::get would throw for a further alternative.
std::string kind_of(const distribution::Opening& opening) {
  if (std::holds_alternative<distribution::Opened>(opening)) return "opened";
  if (std::holds_alternative<distribution::UnknownSender>(opening)) return "unknown sender";
  if (std::holds_alternative<distribution::AlreadyOpened>(opening)) return "already opened";
  return "unopenable: " + std::get<distribution::Unopenable>(opening).refusal.message;
}

}  // namespace pulled

// A pull opens an event, applies it, and only then keeps the advanced
// record: until it is kept, the event opens again; once kept, it counts as
// opened.
TEST_F(SenderKeyJobs, OpeningWritesNothingUntilTheRecordIsKept) {
  auto share = make_share();
  const auto& sender = share.distr.sender();
  auto first = run(my_distribution::encrypt(share.sid, B("first")));
  auto second = run(my_distribution::encrypt(share.sid, B("second")));
  ASSERT_TRUE(first.ok() && second.ok());
  const auto before = stored_key(sender);

  // Two passes, because the second shows that the first left no trace: were the advanced record
  // saved by open, the same event would come back as already opened.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opening = run(distribution::open(sender, first->ciphertext));
    ASSERT_TRUE(opening.ok()) << text_of(opening);
    ASSERT_EQ(pulled::kind_of(*opening), "opened");
    EXPECT_EQ(std::get<distribution::Opened>(*opening).plaintext, B("first"));
    EXPECT_EQ(stored_key(sender), before) << "a failed apply leaves the event openable";
  }
  auto opening = run(distribution::open(sender, first->ciphertext));
  // The record to keep is the one that open returned beside the plaintext. From this write on the
  // event counts as used.
  ASSERT_TRUE(run(distribution::keep(sender, std::get<distribution::Opened>(*opening).record)).ok());
  EXPECT_NE(stored_key(sender), before);

  auto again = run(distribution::open(sender, first->ciphertext));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(pulled::kind_of(*again), "already opened");
  // The second event opens from the kept record, so keeping the first one's state costs nothing
  // that comes later.
  auto next = run(distribution::open(sender, second->ciphertext));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(pulled::kind_of(*next), "opened");
}

// A pull opens the events of one page, each with the record that the one
// before gave, and keeps only the last.
TEST_F(SenderKeyJobs, OpeningWithARecordNotYetKept) {
  auto share = make_share();
  const auto& sender = share.distr.sender();
  std::vector<Bytes> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(run(my_distribution::encrypt(share.sid, B("change")))->ciphertext);
  // Empty for the first event, which makes open read the stored row. From then on the record
  // handed in takes the row's place, as the row itself stays at its old state until keep.
  std::optional<Bytes> record;
  for (const auto& ciphertext : sent) {
    auto opening = run(distribution::open(sender, ciphertext, record));
    ASSERT_TRUE(opening.ok());
    ASSERT_EQ(pulled::kind_of(*opening), "opened");
    record = std::get<distribution::Opened>(*opening).record;
  }
  // Opened once with that record, an event is used up in it.
  auto twice = run(distribution::open(sender, sent[0], record));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(pulled::kind_of(*twice), "already opened");
  // One write is enough for the page: each record was made from the one before, so the last one
  // holds the use of all three events.
  ASSERT_TRUE(run(distribution::keep(sender, *record)).ok());
  for (const auto& ciphertext : sent) {
    auto opening = run(distribution::open(sender, ciphertext));
    ASSERT_TRUE(opening.ok());
    EXPECT_EQ(pulled::kind_of(*opening), "already opened");
  }
}

TEST_F(SenderKeyJobs, OpeningTellsWhyAnEventDoesNotOpen) {
  auto share = make_share();
  // The second share has no receiving record, and its ciphertext serves two cases: under its own
  // sender the record is missing, under the first share's sender the record exists but belongs to
  // another chain.
  auto other = make_share(false);
  auto sent = run(my_distribution::encrypt(share.sid, B("x")));
  auto foreign = run(my_distribution::encrypt(other.sid, B("x")));
  ASSERT_TRUE(sent.ok() && foreign.ok());
  struct Case {
    const char* name;
    std::string sender;
    Bytes ciphertext;
    std::string kind;
  };
  const Case cases[] = {
      {"no record", other.distr.sender(), foreign->ciphertext, "unknown sender"},
      {"garbage", share.distr.sender(), B("garbage"), "unopenable: malformed sender-key message"},
      {"another chain", share.distr.sender(), foreign->ciphertext, "unopenable: invalid message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opening = run(distribution::open(c.sender, c.ciphertext));
    // An event that can't be opened is still a successful job: the reason is in the Opening value.
    // This lets a caller tell such an event from a database error, which makes the result itself
    // fail.
    ASSERT_TRUE(opening.ok()) << text_of(opening);
    EXPECT_EQ(pulled::kind_of(*opening).substr(0, c.kind.size()), c.kind);
  }
  // Done after the table, whose cases need the good row. The ciphertext is now the sound part and
  // the record the broken one, and the message names the record.
  ASSERT_TRUE(data::distribution::replace(share.distr.sender(), B("\x0a\x05garbage")).ok());
  auto damaged = run(distribution::open(share.distr.sender(), sent->ciphertext));
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ(pulled::kind_of(*damaged), "unopenable: malformed sender-key record: malformed protobuf");

  sql("CREATE TRIGGER no_insert BEFORE INSERT ON client_distribution BEGIN SELECT RAISE(ABORT, 'disk says no'); "
      "END;");
  // The bytes are no real record, yet the expected error is the database's: keep does not parse
  // what it is given, so callers should pass on a record from open.
  EXPECT_EQ(text_of(run(distribution::keep(share.distr.sender(), B("record")))), "[E30000] disk says no");
}

// A member announces its chain as it stands; a receiver without a record
// of that sender opens its events from there on, and a later announcement
// never rewinds a record it already holds.
TEST_F(SenderKeyJobs, AnnouncedDistributionsStartAtTheChainsCurrentIterationAndAreStoredOnce) {
  // No record is stored for the sender at first, so the announcement below is the first one the
  // receiver sees.
  auto share = make_share(false);
  const auto& sender = share.distr.sender();
  std::vector<Bytes> sent;
  // These take iterations 0 to 2, so a distribution made now starts at 3.
  for (int i = 0; i < 3; ++i) sent.push_back(run(my_distribution::encrypt(share.sid, B("early")))->ciphertext);
  // Read after the three encryptions; share.my_distr still has the chain as it was at iteration 0
  // and would not do for the comparison.
  const auto chain = stored_my_distr(share.sid).sender_key();
  auto announced = run(my_distribution::current_distribution(share.sid));
  ASSERT_TRUE(announced.ok()) << text_of(announced);
  EXPECT_EQ(announced->sender(), sender);
  EXPECT_EQ(stored_my_distr(share.sid).sender_key(), chain) << "announcing writes nothing";
  auto later = run(my_distribution::encrypt(share.sid, B("later")));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*sender_keys::message_iteration(later->ciphertext), 3u) << "announcing uses no iteration";

  auto stored = run(distribution::store_announced(*announced));
  ASSERT_TRUE(stored.ok()) << text_of(stored);
  EXPECT_EQ(*stored, distribution::Announced::Stored);
  auto opening = run(distribution::open(sender, later->ciphertext));
  ASSERT_TRUE(opening.ok());
  ASSERT_EQ(pulled::kind_of(*opening), "opened");
  ASSERT_TRUE(run(distribution::keep(sender, std::get<distribution::Opened>(*opening).record)).ok());
  // The announced record begins at iteration 3 and a chain can't be stepped back, so iteration 0
  // is out of reach. The library reports it like a used one, hence "already opened" for an event
  // this receiver never read.
  auto early = run(distribution::open(sender, sent[0]));
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(pulled::kind_of(*early), "already opened") << "before the announced iteration";

  const auto kept = stored_key(sender);
  // Tries the same announcement again and then the original distribution, which starts at
  // iteration 0. Storing either would bring back keys that were already used.
  for (const auto& again : {*announced, share.distr}) {
    auto known = run(distribution::store_announced(again));
    ASSERT_TRUE(known.ok());
    EXPECT_EQ(*known, distribution::Announced::Known);
    EXPECT_EQ(stored_key(sender), kept) << "not rewound";
  }

  auto bad = share.distr;
  // A name without a row, so the answer can't be Known and the message itself has to be checked.
  bad.set_sender("someone new");
  bad.set_message("not a distribution message");
  EXPECT_EQ(text_of(run(distribution::store_announced(bad))).substr(0, 38), "[E30010] malformed distribution messag");
  // The refused announcement must leave no row behind, or a later valid one from this sender would
  // be taken for known and not stored.
  EXPECT_FALSE(data::distribution::select("someone new")->has_value());
  EXPECT_EQ(text_of(run(my_distribution::current_distribution(zarnu_common::random_array<32>()))), kUnknown);
}

}  // namespace
}  // namespace zarnu_protocol::client
