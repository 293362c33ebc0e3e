#!/usr/bin/env bash
# Builds everything (benchmarks included) and runs every test: first in the
# optimized tree that users run (the one scripts/demo.sh builds), then
# under AddressSanitizer and UndefinedBehaviorSanitizer, then every fuzz
# target for a bounded time.
# Usage: scripts/test.sh [--fast]   (--fast: the optimized tree alone, for
# a quick check while working)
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
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}
# A stage that finds no test is an error, not a pass.
run_tests() {
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error --timeout 300
}

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
run_tests build

if [ "${1:-}" != "--fast" ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  configure build-sanitize -DCMAKE_BUILD_TYPE=Sanitize
  cmake --build build-sanitize -j "$jobs"

  # Every decoder of untrusted bytes, fuzzed for a bounded time. The
  # sanitized suite leaves the processors idle for about two fifths of its
  # run (its tests wait on timers, peers and child processes), so the fuzz
  # targets are built meanwhile, at the lowest priority: the build takes
  # only the time that the tests leave.
  configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DZARNU_FUZZ=ON
  fuzz_log=build-fuzz/build.log
  setsid --wait nice -n 19 cmake --build build-fuzz -j "$jobs" --target fuzz_targets >"$fuzz_log" 2>&1 &
  fuzz_build=$!
  # Whatever ends this script ends that build too.
  trap 'kill -- -"$fuzz_build" 2>/dev/null || true' EXIT
  run_tests build-sanitize
  if ! wait "$fuzz_build"; then
    cat "$fuzz_log"
    echo "test: the fuzz targets did not build" >&2
    exit 1
  fi
  trap - EXIT
  ctest --test-dir build-fuzz -L fuzz -j "$jobs" --output-on-failure --no-tests=error
fi
echo "test: all passed"
