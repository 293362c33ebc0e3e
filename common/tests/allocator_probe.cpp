// Prints what the process's environment says before and after
// start_with_huge_pages, under which process id and name: a start again shows
// as a second "start" line under the same id.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/src/allocator.h"

namespace {

std::string name() {
  std::ifstream in("/proc/self/comm");
  std::string line;
  std::getline(in, line);
  return line;
}

void print(const char* what, const char* argument) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::printf("%s %d %s [%s] %s\n", what, static_cast<int>(::getpid()), name().c_str(),
              tunables == nullptr ? "unset" : tunables, argument);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* argument = argc > 1 ? argv[1] : "";
  print("start", argument);
  zarnu_common::start_with_huge_pages(argv);
  print("ready", argument);
  return 0;
}
