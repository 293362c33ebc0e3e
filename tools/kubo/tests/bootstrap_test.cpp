// `ipfs bootstrap` on a fresh repository: list, add, rm and rm --all, as
// Kubo prints them, with the config rewritten whole and nothing else lost;
// refused addresses leave the file untouched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/file_content.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu_kubo::testing {
namespace {

using nlohmann::json;

// The two relays are absent from the list init writes, and their ports make kRelayA sort before
// kRelayB, which the expected outputs rely on.
const std::string kRelayA = "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWCd3eX8r5y4nH1mN4p6BvKzBB1D1H8HS3bwfXg7VhXmnT";
const std::string kRelayB = "/ip4/127.0.0.1/tcp/4002/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ";
// An entry init already writes, for the cases of adding a duplicate and removing a default.
const std::string kTcpDefault = "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ";

// Reads the file rather than asking the command, so tests see the stored order, which the sorted
// output of list would hide.
std::vector<std::string> bootstrap_of(const std::filesystem::path& repo) {
  return json::parse(zarnu::testing::read_file(repo / "config"))["Bootstrap"].get<std::vector<std::string>>();
}

// The newline that ends the text adds no empty entry: "a\nb\n" gives a and b.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class Bootstrap : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so each test can count on a
  // repository.
  void SetUp() override { ASSERT_EQ(run({"init"}).status, 0); }
  CliResult run(std::vector<std::string> args) {
    // Global options go in front of the subcommand. The relative "repo" names the same folder as
    // repo().
    args.insert(args.begin(), {"--repo-dir", "repo"});
    return run_cli(args, dir.path());
  }
  std::filesystem::path repo() const { return dir.path() / "repo"; }
  TempDir dir;
};

TEST_F(Bootstrap, ListIsSortedWithOrWithoutTheWord) {
  auto initial = bootstrap_of(repo());
  // The expectation is sorted on its own copy, since the file keeps its entries in another order
  // than list may print.
  auto sorted = initial;
  std::ranges::sort(sorted);
  for (auto args : {std::vector<std::string>{"bootstrap"}, std::vector<std::string>{"bootstrap", "list"}}) {
    auto listed = run(args);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(lines(listed.out), sorted);
  }
}

TEST_F(Bootstrap, AddPutsNewEntriesFirstAndDropsDuplicates) {
  const auto before = bootstrap_of(repo());
  auto config_before = nlohmann::ordered_json::parse(zarnu::testing::read_file(repo() / "config"));
  // kRelayA is given twice and kTcpDefault is already stored, so two of the four arguments take
  // effect. The report is sorted, while the file takes the new entries in argument order, kRelayB
  // first.
  auto added = run({"bootstrap", "add", kRelayB, kRelayA, kRelayA, kTcpDefault});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added " + kRelayA + "\nadded " + kRelayB + "\n");
  auto after = bootstrap_of(repo());
  std::vector<std::string> expected = {kRelayB, kRelayA};
  expected.insert(expected.end(), before.begin(), before.end());
  EXPECT_EQ(after, expected);
  // Everything else is kept, key order included.
  auto config_after = nlohmann::ordered_json::parse(zarnu::testing::read_file(repo() / "config"));
  // Only the list is replaced in the old document, so comparing the two dumps covers the other
  // keys. ordered_json matters here: plain json would sort the keys and hide a changed order.
  config_before["Bootstrap"] = expected;
  EXPECT_EQ(config_after.dump(), config_before.dump());
}

TEST_F(Bootstrap, RmRemovesWhatIsThereAndRmAllEmptiesTheList) {
  ASSERT_EQ(run({"bootstrap", "add", kRelayA}).status, 0);
  // kRelayB was never added: it is neither reported nor an error. The report is sorted, not in
  // argument order, so the 104 address comes before the 127 one.
  auto removed = run({"bootstrap", "rm", kRelayA, kRelayB, kTcpDefault});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + kTcpDefault + "\nremoved " + kRelayA + "\n");
  auto left = bootstrap_of(repo());
  EXPECT_EQ(std::ranges::find(left, kRelayA), left.end());
  EXPECT_EQ(std::ranges::find(left, kTcpDefault), left.end());

  auto all = run({"bootstrap", "rm", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  // Sorted because rm --all reports in that order too; what was left by the first rm is exactly
  // what it must name.
  std::ranges::sort(left);
  std::string expected;
  for (const auto& entry : left) expected += "removed " + entry + "\n";
  EXPECT_EQ(all.out, expected);
  EXPECT_TRUE(bootstrap_of(repo()).empty());
  EXPECT_EQ(run({"bootstrap", "list"}).out, "");
}

TEST_F(Bootstrap, RefusedAddressesLeaveTheFileUntouched) {
  const auto before = zarnu::testing::read_file(repo() / "config");
  // The first case puts a good address before the bad one, so it fails if addresses are written as
  // they are checked instead of all at once.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"bootstrap", "add", kRelayA, "/ip4/127.0.0.1/tcp/4001"},
       "Error: invalid bootstrap address \"/ip4/127.0.0.1/tcp/4001\": no /p2p/ peer id at its end\n"},
      {{"bootstrap", "add", "nonsense"}, "Error: failed to parse multiaddr \"nonsense\": invalid multiaddr\n"},
      {{"bootstrap", "rm", "/ip4/127.0.0.1/tcp/1"},
       "Error: invalid bootstrap address \"/ip4/127.0.0.1/tcp/1\": no /p2p/ peer id at its end\n"},
      {{"bootstrap", "add"}, "Error: no bootstrap peers to add\n"},
      {{"bootstrap", "frob"}, "Error: unknown subcommand \"frob\" of bootstrap\n"},
  };
  for (const auto& c : cases) {
    auto result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
    // Compared as text after each case, so even a rewrite that only changed the formatting would
    // show.
    EXPECT_EQ(zarnu::testing::read_file(repo() / "config"), before) << c.error;
  }
}

TEST_F(Bootstrap, EditsWhileTheDaemonRuns) {
  Node node(dir.path() / "node");
  node.start();
  // Calls run_cli directly because run would point at the fixture's repository, while the daemon
  // works on its own.
  auto added = run_cli({"--repo-dir", node.repo().string(), "bootstrap", "add", kRelayA}, dir.path());
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(bootstrap_of(node.repo()).front(), kRelayA);
  node.kill();
}

}  // namespace
}  // namespace zarnu_kubo::testing
