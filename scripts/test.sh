#!/usr/bin/env bash
# Builds everything (benchmarks included) and runs every test under
# AddressSanitizer and UndefinedBehaviorSanitizer, then every fuzz target
# for a bounded time.
# Usage: scripts/test.sh [--fast]   (--fast: a normal optimised build and
# its tests instead, for a quick check while working)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# The tree keeps one formatting; a file that clang-format would change fails
# the run before anything is built.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror
# The js-libp2p peer that the libp2p transport tests talk to, as pinned by
# its package-lock.json.
(cd libp2p/interop && npm ci --no-audit --no-fund --loglevel=error)

jobs=$(nproc)
run_suite() {
  local dir=$1 type=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

if [ "${1:-}" = "--fast" ]; then
  run_suite build RelWithDebInfo
else
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite build-sanitize Sanitize

  # Every decoder of untrusted bytes, fuzzed for a bounded time.
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DZARNU_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_targets
  ctest --test-dir build-fuzz -L fuzz -j "$jobs" --output-on-failure
fi
echo "test: all passed"
