// The environment a test hands to a child process it forks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarnu::testing {

// This process's environment with `changes` applied (a value sets the
// variable, nothing removes it), made before the fork: a test process has
// other threads, and its child may not allocate before it runs the program.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes);
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // For execve.
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace zarnu::testing
