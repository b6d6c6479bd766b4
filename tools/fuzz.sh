#!/usr/bin/env bash
# Builds the two libFuzzer targets of tests/fuzz with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for SECONDS seconds from the
# seed corpus. Exits non-zero on the first crash, leak or timeout; the input
# that caused it is left in build/fuzz/artifacts.
set -euo pipefail
seconds=${1:?usage: tools/fuzz.sh SECONDS}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/fuzz
. "$top/tools/jobs.sh"

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G "Unix Makefiles" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORANT_FUZZ=ON -DKELVORANT_WERROR=ON
cmake --build "$build" -j "$jobs"

mkdir -p "$build/artifacts" "$build/tmp"
for target in params_fuzz data_file_fuzz; do
  # New inputs go to the build's corpus; the seeds in the repository stay as they are.
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  dict=()
  [[ $target == params_fuzz ]] && dict=(-dict="$top/tests/fuzz/params.dict")
  TMPDIR=$build/tmp \
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
  LSAN_OPTIONS=suppressions=$top/tests/fuzz/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 "${dict[@]}" -artifact_prefix="$build/artifacts/$target-" \
      "$corpus" "$top/tests/fuzz/corpus/${target%_fuzz}"
done
