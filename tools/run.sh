#!/usr/bin/env bash
# Builds the optimised program when needed and runs it on a parameter file
# (the shipped random-slice example unless one is named). Every output file
# goes under the output directory, which the last line names.
# Usage: bash tools/run.sh [parameter file] [output directory]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/jobs.sh"
cfg=$(realpath "${1:-$top/examples/random_slices.cfg}")
out=${2:-$top/run_output}
mkdir -p "$out"
out=$(realpath "$out")

cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build/release" --target kelvorant -j "$jobs" >/dev/null
"$top/build/release/kelvorant" "$cfg" 0 1 "$out"
echo "outputs written under $out" >&2
