# Sourced by the build scripts of tools/: the number of jobs they build and
# test with, KELVORANT_JOBS when it is set, else one per core.
jobs=${KELVORANT_JOBS:-$(nproc 2>/dev/null || echo 4)}
case $jobs in
  '' | *[!0-9]*) jobs=0 ;;
esac
if [ "$((10#$jobs))" -lt 1 ]; then
  echo "KELVORANT_JOBS must be a whole number of at least 1, not '${KELVORANT_JOBS-}'" >&2
  exit 2
fi
