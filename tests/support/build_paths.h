// Where this build tree keeps the programs that tests and benchmarks start,
// and where the checkout keeps the files they read.
//
// One source file, generated for each tree, holds these paths: no other
// object of the tree holds a path of the checkout, so the compiler cache
// serves every other object to another clone of the same sources.
#pragma once

#include <string>
#include <string_view>

namespace zarnu_build {

// Programs of this tree.
extern const char* const kDaemonProgram;
extern const char* const kNodeProgram;
extern const char* const kRelayProgram;
extern const char* const kTestNodeProgram;
extern const char* const kAllocatorProbe;
extern const char* const kTestGuard;
extern const char* const kAbortingCase;
extern const char* const kGuardedCase;
// The tree itself, and the checkout it was built from.
extern const char* const kBuildDir;
extern const char* const kSourceDir;

// `relative` (a path in the checkout, such as "scripts/demo.sh") made
// absolute.
inline std::string source_path(std::string_view relative) {
  return std::string(kSourceDir) + "/" + std::string(relative);
}

}  // namespace zarnu_build
