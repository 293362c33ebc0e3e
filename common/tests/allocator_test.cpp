#include "common/src/allocator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zarnu_common {
namespace {

struct Line {
  std::string what;
  std::string pid;
  std::string tunables;
  std::string argument;
};

std::vector<Line> lines_of(const std::string& output) {
  std::vector<Line> lines;
  std::istringstream in(output);
  Line line;
  while (in >> line.what >> line.pid >> line.tunables >> line.argument) lines.push_back(line);
  return lines;
}

// A process asks for huge pages for its heap by starting itself again, as
// the same process with its arguments, once; what the user's environment
// already says of glibc's tunables is kept, and a setting of its own for
// huge pages is left as it is.
TEST(Allocator, StartsAgainOnceWithHugePagesAddedToWhatTheUserSet) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;  // for env(1)
    std::vector<std::string> seen;         // GLIBC_TUNABLES at each "start"
  };
  const Case cases[] = {
      {"no tunables", {"-u", "GLIBC_TUNABLES"}, {"[unset]", "[glibc.malloc.hugetlb=1]"}},
      {"empty tunables", {"GLIBC_TUNABLES="}, {"[]", "[glibc.malloc.hugetlb=1]"}},
      {"other tunables",
       {"GLIBC_TUNABLES=glibc.malloc.arena_max=3"},
       {"[glibc.malloc.arena_max=3]", "[glibc.malloc.arena_max=3:glibc.malloc.hugetlb=1]"}},
      {"huge pages refused by the user", {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}, {"[glibc.malloc.hugetlb=0]"}},
      {"huge pages already asked for",
       {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.arena_max=3"},
       {"[glibc.malloc.hugetlb=1:glibc.malloc.arena_max=3]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), c.environment.begin(), c.environment.end());
    argv.push_back(ALLOCATOR_PROBE);
    argv.push_back("argument");
    const auto result = zarnu::testing::run_program(argv);
    ASSERT_TRUE(result.ok()) << result.output;
    const auto lines = lines_of(result.output);
    ASSERT_EQ(lines.size(), c.seen.size() + 1) << result.output;
    for (std::size_t i = 0; i < c.seen.size(); ++i) {
      EXPECT_EQ(lines[i].what, "start");
      EXPECT_EQ(lines[i].tunables, c.seen[i]);
    }
    EXPECT_EQ(lines.back().what, "ready");
    EXPECT_EQ(lines.back().tunables, c.seen.back());
    for (const auto& line : lines) {
      EXPECT_EQ(line.pid, lines.front().pid);
      EXPECT_EQ(line.argument, "argument");
    }
  }
}

}  // namespace
}  // namespace zarnu_common
