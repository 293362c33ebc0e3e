/*
 * Puts a client and a keeper handler into one process, so that a test can push and pull a share
 * and then inspect what both sides stored. make_share has to run first: it fixes the group id,
 * root path and permissions that the later helpers read from the fixture. push and pull hand the
 * real commands the callable from sender(), which records requests and passes them to the handler,
 * while push_events and keeper_events speak to the handler directly. The remaining helpers build
 * entries for a share to carry, or read the client's tables back.
 */
#include "protocol/tests/client/commands/sync/sync_fixture.h"

#include "common/src/random.h"
#include "protocol/src/client/commands/files/sync/announcement.h"
#include "protocol/src/client/commands/files/sync/pull_share.h"
#include "protocol/src/client/commands/files/sync/push_share.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/sync.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/tree.h"
#include "protocol/src/client/sender_keys/distribution.h"
#include "protocol/src/client/sender_keys/my_distribution.h"
#include "protocol/src/helper/helper.h"
#include "protocol/src/keeper/data/event.h"

namespace zarnu_protocol::client::commands::files::sync::testing {
namespace {

namespace entries = client::files::entries;

// For "/a/b.txt" the last slash is at 2 and the result is "/a". For "/b.txt" it is at 0, where
// substr would give an empty string, so the root is named explicitly. The path must hold a slash.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// A fatal assertion in SetUp makes gtest skip the test body, so no test runs on client tables that
// failed to initialise.
void SyncTest::SetUp() {
  HandlerTest::SetUp();
  auto done = client::data::init();
  ASSERT_TRUE(done.ok()) << done.error().text();
}

// The assertions here return from this function alone. A caller that goes on after a failure works
// with a half-made share.
void SyncTest::make_share(const std::string& root_path, std::optional<client::messages::Distribution> first,
                          bool file_root) {
  // Kept as a path, because push and pull look the root entry up again on each call.
  root_path_ = root_path;
  if (file_root) {
    add_file(root_path);
  } else if (root_path != "/") {
    ASSERT_TRUE(client::files::mkdir(root_path, true).ok());
  }
  auto root = entries::get(root_path);
  ASSERT_TRUE(root.ok()) << root.error().text();
  // The group id derives from these random bytes, so a second call in one test makes a separate
  // share and points the other helpers at it.
  master_ = zarnu_common::random_array<32>();
  const types::ShareMasterKey key(master_);
  sid_ = key.derive_params().group_id();
  auto chain = run(my_distribution::generate());
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  const auto creator = !first;
  // A creator's row takes the distribution of the chain generated above, a joiner's row takes the
  // one in `first`. The second half of the generated chain goes into the row in both cases.
  auto row = data::Share::make(sid_, key, zarnu_common::random_array<32>(), first ? *first : chain->first,
                               chain->second, root->id);
  ASSERT_TRUE(data::share::insert(row).ok());
  auto stored = run(distribution::store(creator ? chain->first : *first));
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  // Built from the same master bytes as the client's key, so that the permissions put into
  // requests belong to this share.
  const keeper::testing::Member member(master_);
  keep(member);
  permissions_ = permissions(member);
}

data::Share SyncTest::share() {
  // Throws, failing the test, when the row cannot be read.
  return data::share::select(sid_).value().value();
}

// Helpers that return a value check with EXPECT, since gtest's ASSERT macros need a void function.
data::Version SyncTest::add_file(const std::string& path, std::uint64_t size) {
  const auto parent = parent_of(path);
  if (parent != "/" && !entries::get(parent).ok()) {
    EXPECT_TRUE(client::files::mkdir(parent, true).ok());
  }
  auto dir = entries::get(parent);
  EXPECT_TRUE(dir.ok());
  // The name is what follows the last slash: "/a/b.txt" becomes "b.txt" inside the entry of "/a".
  auto made = entries::create_file(dir->id, path.substr(path.rfind('/') + 1));
  EXPECT_TRUE(made.ok());
  auto& [entry, version] = *made;
  EXPECT_TRUE(entries::update(entry, version, size, "bafy-" + version.vid).ok());
  // The returned version is given the same CID and size that went to update, so a test can compare
  // it with what is stored.
  version.cid = "bafy-" + version.vid;
  version.size = size;
  return version;
}

data::Version SyncTest::add_version(const std::string& path, std::uint64_t size) {
  auto entry = entries::get(path);
  EXPECT_TRUE(entry.ok());
  auto version = entries::new_version(*entry);
  EXPECT_TRUE(version.ok());
  EXPECT_TRUE(entries::update(*entry, *version, size, "bafy-" + version->vid).ok());
  version->cid = "bafy-" + version->vid;
  version->size = size;
  return *version;
}

// The callable holds `this`, so it must not outlive the fixture. It replaces whatever permissions
// the command filled in before the request is recorded.
SendRequest SyncTest::sender() {
  return [this](Request request) -> boost::asio::awaitable<Result<Response>> {
    if (request.has_push()) *request.mutable_push()->mutable_permissions() = permissions_;
    if (request.has_pull()) *request.mutable_pull()->mutable_permissions() = permissions_;
    sent.push_back(request);
    // The request is already in `sent` here, so one that the hook answers is counted too. An empty
    // optional lets the request go on to the keeper.
    if (before) {
      if (auto answered = before(request)) co_return std::move(*answered);
    }
    auto decoded = p2p::decode_request(p2p::encode(request));
    EXPECT_TRUE(decoded.ok());
    auto reply = co_await handler_.new_request(keeper::testing::fresh_peer(), std::move(*decoded));
    // A refusal by the handler reaches the command as a keeper error with the handler's text, not
    // as a response.
    if (!reply) co_return zarnu_common::Err(error::Error::keeper(reply.error().text()));
    co_return std::move(*reply);
  };
}

Result<PushReport> SyncTest::push(std::uint64_t start) {
  auto root = entries::get(root_path_);
  EXPECT_TRUE(root.ok());
  EXPECT_TRUE(entries::sync(*root).ok());
  // Zero stands for the current time, so a test cannot ask for a push that starts at second 0.
  return run(push_share(sid_, root_path_, start != 0 ? start : zarnu_protocol::helper::now_seconds(), sender()));
}

Result<zarnu_common::Unit> SyncTest::pull() {
  auto root = entries::get(root_path_);
  EXPECT_TRUE(root.ok());
  return run(pull_share(sid_, *root, root_path_, sender()));
}

void SyncTest::push_events(const std::vector<Request::Event>& events) {
  Request request;
  auto* push = request.mutable_push();
  *push->mutable_permissions() = permissions_;
  for (const auto& event : events) *push->add_events() = event;
  ASSERT_EQ(error_of(exchange(request)), "");
}

// The row goes straight into the keeper's table, past the handler and its clock, so the timestamp
// can be any second the test needs.
void SyncTest::store_event(const Request::Event& event, std::uint64_t timestamp) {
  const keeper::data::event::Event row{sid_, event.sender(),
                                       keeper::data::Bytes(event.content().begin(), event.content().end()),
                                       event.action(), timestamp};
  auto stored = keeper::data::event::insert(std::span(&row, 1));
  ASSERT_TRUE(stored.ok()) << stored.error().text();
}

std::vector<Response::Event> SyncTest::keeper_events(std::uint64_t action) {
  // The clock stays advanced afterwards. read_as calls this function twice and so moves it by two
  // seconds.
  set_now(now() + 1);
  std::vector<Response::Event> out;
  for (std::uint32_t batch = 0;; ++batch) {
    Request request;
    auto* pull = request.mutable_pull();
    *pull->mutable_permissions() = permissions_;
    pull->set_action(action);
    pull->set_batch(batch);
    const auto reply = exchange(request);
    EXPECT_EQ(reply.content_case(), Response::kPull) << error_of(reply);
    out.insert(out.end(), reply.pull().events().begin(), reply.pull().events().end());
    // A batch of fewer than 5 events is taken as the last: 7 events need two requests, 10 need
    // three, the third being empty. The 5 must not exceed the keeper's batch size, or reading
    // stops early. A failed reply holds no events and ends the loop as well.
    if (reply.pull().events_size() < 5) return out;
  }
}

std::vector<client::messages::Change> SyncTest::read_as(TestMember& member) {
  // Announcements go first so that the member has taken them in before it reads the changes. A
  // change it cannot read is left out of the result.
  for (const auto& event : keeper_events(kAnnouncementAction)) member.read(event, kAnnouncementAction);
  std::vector<client::messages::Change> changes;
  for (const auto& event : keeper_events(kChangeAction)) {
    if (auto change = member.read(event, kChangeAction)) changes.push_back(*change);
  }
  return changes;
}

std::optional<data::Entry> SyncTest::entry_at(const std::string& path) {
  auto entry = entries::get(path);
  // Any failure of the lookup gives nullopt, not just a missing entry.
  if (!entry) return std::nullopt;
  return *entry;
}

std::vector<data::Version> SyncTest::versions_of(const std::string& path) {
  auto entry = entries::get(path);
  EXPECT_TRUE(entry.ok()) << path;
  if (!entry) return {};
  auto c = raw();
  // The query names no order, so tests should not rely on the sequence of the rows. The columns
  // are listed as Version::from_row reads them.
  auto rows = c.query_all("SELECT vid, eid, cid, key, size, aid, timestamp FROM client_version WHERE eid = ?",
                          {entry->id}, data::Version::from_row);
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? *rows : std::vector<data::Version>{};
}

std::uint64_t SyncTest::mark(std::uint64_t action) {
  auto row = data::sync::select(sid_, action);
  EXPECT_TRUE(row.ok());
  // A missing row and a stored timestamp of 0 look the same to the caller.
  return row.ok() && row->has_value() ? (*row)->timestamp : 0;
}

void SyncTest::sql(const std::string& batch) {
  auto done = raw().execute_batch(batch);
  ASSERT_TRUE(done.ok()) << done.error().text();
}

}  // namespace zarnu_protocol::client::commands::files::sync::testing
