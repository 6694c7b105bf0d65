#!/usr/bin/env bash
# The randomized file-operation checker (tests/fsx_test.cc), long: OPS
# random operations on a few files of a writable mount of a fresh
# repository, each checked against an in-memory model, then the export and
# a remount without cached content checked too. Prints the seed, the
# operations per second of the random phase (and the seconds spent per kind
# of operation) and the result.
#
#   bench/fsx.sh                 1,000,000 operations, a random seed
#   bench/fsx.sh 100000 42       100,000 operations of seed 42
#
# A failure prints the last operations and the line that replays it
# (FSX_SEED=... FSX_OPS=...); FSX_LOG=N shows N operations instead of 50.
# The binary makes and removes its own scratch folder, server and mounts.
set -euo pipefail
cd "$(dirname "$0")/.."
OPS=${1:-1000000}
SEED=${2:-}

[ -d build ] || scripts/setup
nice -n 19 cmake --build build -j2 --target fsx_test quorvel quorvel-server >/dev/null

log=$(mktemp /tmp/quorvel-fsx-XXXXXX.log)
trap 'rm -f "$log"' EXIT
status=0
FSX_OPS=$OPS FSX_SEED=$SEED QUORVEL_BUILD_DIR="$PWD/build" \
  build/tests/fsx_test --gtest_filter=FsxTest.RandomOperationsMatchTheModel >"$log" 2>&1 || status=$?

grep -m1 '^fsx: seed' "$log" || true
if line=$(grep -m1 '^fsx: [0-9]* operations in' "$log"); then
  echo "$line"
  awk '{ if ($5 > 0) printf "fsx: %.0f operations/s\n", $2 / $5 }' <<<"$line"
  grep -m1 "^fsx: content cache" "$log" || true
fi
if [ "$status" -eq 0 ]; then
  echo "fsx: PASS ($OPS operations, the export and a remount without cached content match the model)"
else
  sed -n '/Failure$/,/^\[  FAILED  \]/p' "$log" | head -200
  echo "fsx: FAIL (exit status $status)"
fi
exit "$status"
