#!/usr/bin/env bash
# Builds and runs the whole test suite twice: an optimised build, then a Debug
# build under AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero
# on the first failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/jobs.sh"

run_suite() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G "Unix Makefiles" -DKELVORANT_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite "$top/build/release" -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$top/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DKELVORANT_SANITIZE=ON -DKELVORANT_BENCHMARKS=OFF
