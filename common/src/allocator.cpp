#include "common/src/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#if defined(__GLIBC__)
#include <sys/auxv.h>
#include <sys/stat.h>
#endif

namespace zarnu_common {

void start_with_huge_pages(char** argv) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  constexpr std::string_view kTunable = "glibc.malloc.hugetlb";
  const char* found = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> tunables = found == nullptr ? std::nullopt : std::optional<std::string>(found);
  // Named already: by the user, or by this process before it started again.
  if (tunables && tunables->find(kTunable) != std::string::npos) return;
  // glibc drops tunables for a process with raised privileges, which would
  // then start itself again without end.
  if (::getauxval(AT_SECURE) != 0) return;
  if (argv == nullptr || argv[0] == nullptr) return;
  // The path this process was started by, which names it as it was named
  // (/proc/self/exe would name it "exe"). Run through the loader or a tool
  // such as valgrind, the process is that program and not the one at the
  // path: starting it again would not start the same thing.
  const auto* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  struct stat started {};
  struct stat running {};
  if (path == nullptr || ::stat(path, &started) != 0 || ::stat("/proc/self/exe", &running) != 0) return;
  if (started.st_dev != running.st_dev || started.st_ino != running.st_ino) return;
  std::string wanted = std::string(kTunable) + "=1";
  if (tunables && !tunables->empty()) wanted = *tunables + ":" + wanted;
  if (::setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
  ::execv(path, argv);
  // Could not start again: run on with the defaults, and give the children
  // the environment this process was given.
  if (tunables)
    ::setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
#else
  // AddressSanitizer's heap is not glibc's: a start again would cost a
  // sanitized program a second load for nothing.
  (void)argv;
#endif
}

void keep_freed_buffers() {
  // Buffers up to this size come from the arenas, which keep what is freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kKeptPerArena * 2));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptPerArena));
  ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace zarnu_common
