// The road of a change inside one process: this process's client (its
// share, its tree, its sender keys in the "data" file of the test's own
// working directory) pushes to and pulls from a keeper handler over the
// same file, whose clock the test sets; members that live only in the
// test (TestMember) push and read beside it through the same handler.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/src/client/commands/files/sync/exchange.h"
#include "protocol/src/client/commands/files/sync/push_share.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/data/version.h"
#include "protocol/tests/keeper/handler/handler_fixture.h"
#include "tests/support/test_member.h"

namespace zarnu_protocol::client::commands::files::sync::testing {

using keeper::testing::Request;
using keeper::testing::Response;
using zarnu::testing::TestMember;

class SyncTest : public keeper::testing::HandlerTest {
 protected:
  void SetUp() override;

  // Makes this client a member of a new share rooted at `root_path` ("/"
  // for the tree root; a directory made here otherwise, or a file when
  // `file_root`). The creator stores its own chain; a joiner stores
  // `first` (the creator's) instead.
  void make_share(const std::string& root_path, std::optional<client::messages::Distribution> first = std::nullopt,
                  bool file_root = false);
  data::Share share();
  const std::array<std::uint8_t, 32>& master() const { return master_; }

  // A file with one version of `size` bytes whose content was flushed (a
  // made-up CID), status Add; its parents are made as needed.
  data::Version add_file(const std::string& path, std::uint64_t size = 10);
  // One more flushed version of the file at `path`.
  data::Version add_version(const std::string& path, std::uint64_t size = 20);

  // How this client reaches the keeper: with the share's permissions, the
  // request encoded and decoded as on the wire. `before` runs first and
  // may answer in the keeper's place.
  SendRequest sender();
  std::function<std::optional<Result<Response>>(const Request&)> before;
  // The requests sent, in order.
  std::vector<Request> sent;

  // The push of the command for the share: marks its root's subtree Sync,
  // then push_share starting at `start` (now when 0).
  Result<PushReport> push(std::uint64_t start = 0);
  Result<zarnu_common::Unit> pull();

  // A test-only member's events, stored by the keeper in one Push at its
  // current second.
  void push_events(const std::vector<Request::Event>& events);
  // Stores the event as the keeper would have at `timestamp`, without a
  // request (for hooks that run while a request is under way).
  void store_event(const Request::Event& event, std::uint64_t timestamp);
  // Every event of the share and action from the start of time, with the
  // keeper's clock one second on.
  std::vector<Response::Event> keeper_events(std::uint64_t action);
  // What a test-only member reads of the share: announcements, then changes.
  std::vector<client::messages::Change> read_as(TestMember& member);

  // Counts of this client's tables, and a column of one row.
  std::uint64_t versions() { return rows("client_version"); }
  std::optional<data::Entry> entry_at(const std::string& path);
  std::vector<data::Version> versions_of(const std::string& path);
  std::uint64_t mark(std::uint64_t action);
  void sql(const std::string& batch);

 private:
  std::array<std::uint8_t, 32> master_{};
  data::share::Key32 sid_{};
  std::string root_path_;
  Request::Permissions permissions_;
};

}  // namespace zarnu_protocol::client::commands::files::sync::testing
