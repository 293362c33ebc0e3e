#include "common/src/allocator.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/process.h"

namespace zarnu_common {
namespace {

struct Line {
  std::string what;
  std::string pid;
  std::string name;
  std::string tunables;
  std::string argument;
};

std::vector<Line> lines_of(const std::string& output) {
  std::vector<Line> lines;
  std::istringstream in(output);
  Line line;
  while (in >> line.what >> line.pid >> line.name >> line.tunables >> line.argument) lines.push_back(line);
  return lines;
}

// The dynamic loader this test runs under, which the probe has too.
std::string loader() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(data) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        return 1;  // the program itself comes first
      },
      &found);
  return found;
}

// A process asks for huge pages for its heap by starting itself again, as
// the same process with its name and arguments, once; what the user's
// environment already says of glibc's tunables is kept, and a setting of
// its own for huge pages is left as it is. Run through the loader, the
// process is the loader's, which must not be started again in its place.
TEST(Allocator, StartsAgainOnceWithHugePagesAddedToWhatTheUserSet) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;  // for env(1)
    bool through_loader;
    std::vector<std::string> seen;  // GLIBC_TUNABLES at each "start"
  };
  const Case cases[] = {
      {"no tunables", {"-u", "GLIBC_TUNABLES"}, false, {"[unset]", "[glibc.malloc.hugetlb=1]"}},
      {"empty tunables", {"GLIBC_TUNABLES="}, false, {"[]", "[glibc.malloc.hugetlb=1]"}},
      {"other tunables",
       {"GLIBC_TUNABLES=glibc.malloc.arena_max=3"},
       false,
       {"[glibc.malloc.arena_max=3]", "[glibc.malloc.arena_max=3:glibc.malloc.hugetlb=1]"}},
      {"huge pages refused by the user",
       {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"},
       false,
       {"[glibc.malloc.hugetlb=0]"}},
      {"huge pages already asked for",
       {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.arena_max=3"},
       false,
       {"[glibc.malloc.hugetlb=1:glibc.malloc.arena_max=3]"}},
      {"run through the loader", {"-u", "GLIBC_TUNABLES"}, true, {"[unset]"}},
  };
  const std::string interpreter = loader();
  ASSERT_FALSE(interpreter.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), c.environment.begin(), c.environment.end());
    if (c.through_loader) argv.push_back(interpreter);
    argv.push_back(zarnu_build::kAllocatorProbe);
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
      if (!c.through_loader) {
        EXPECT_EQ(line.name, "allocator_probe");
      }
    }
  }
}

}  // namespace
}  // namespace zarnu_common
