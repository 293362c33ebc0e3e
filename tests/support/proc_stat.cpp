#include "tests/support/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace zarnu::testing {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  // Plain reads: a stream would throw for the read of a process that has
  // just ended (ESRCH).
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The name, in parentheses, may hold anything: the fields after it count
  // from its closing parenthesis ("<state> <parent> ..."; the flags are the
  // 9th field of the line, the 7th after the name, and the start time the
  // 22nd, the 20th after the name).
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  const char* at = text.c_str() + close + 2;
  ProcStat stat;
  stat.state = *at;
  std::size_t field = 1;
  while (field < 20) {
    at = std::strchr(at, ' ');
    if (at == nullptr) return std::nullopt;
    ++at;
    ++field;
    if (field == 2) stat.parent = static_cast<pid_t>(std::strtol(at, nullptr, 10));
    if (field == 7) stat.flags = std::strtoul(at, nullptr, 10);
  }
  char* end = nullptr;
  stat.start = std::strtoull(at, &end, 10);
  if (end == at) return std::nullopt;
  return stat;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace zarnu::testing
