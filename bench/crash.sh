#!/usr/bin/env bash
# Crash and service-fault trials of a writable mount, many of them.
#
#   bench/crash.sh [N]     N crash trials (default 50), then FAULT_TRIALS
#                          fault trials (default 3), with the client's
#                          one-exchange limit outlasted by a held request
#
# A crash trial runs a workload of file changes in a mount, kills the mount
# with SIGKILL at a moment drawn from the trial's seed, mounts the same
# cache again, lets the journal drain and checks the export of the
# repository against the workload's log: every fsync that returned is
# honoured, no file holds bytes the workload never wrote, the mirror equals
# the service, no staging file is left behind. A fault trial runs the
# workload to its end while the service fails, drops, holds, refuses and
# restarts, and checks that everything arrives exactly once.
#
# Environment: SEED (the first seed; trials use SEED, SEED+1, ...), OPS
# (changes per crash-trial workload, default 40), FAULT_OPS (default 150),
# READ_LIMIT_MS (longest stat or read of the mirror a fault trial accepts,
# default 5000). A failing trial prints its seed; SEED=<it> bench/crash.sh 1
# replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-50}
FAULT_TRIALS=${FAULT_TRIALS:-3}
OPS=${OPS:-40}
FAULT_OPS=${FAULT_OPS:-150}
READ_LIMIT_MS=${READ_LIMIT_MS:-5000}
SEED=${SEED:-$((RANDOM * 32768 + RANDOM))}

[ -x build/quorvel ] && [ -x build/quorvel-server ] && [ -x build/tests/crash_e2e_test ] ||
  cmake --build build -j2 --target quorvel quorvel-server crash_e2e_test >/dev/null
source bench/common.sh quorvel-crash
export QUORVEL_BUILD_DIR=$PWD/build QUORVEL_SOURCE_DIR=$PWD

echo "crash trials: $N from seed $SEED, $OPS changes each"
QUORVEL_CRASH_TRIALS=$N QUORVEL_CRASH_SEED=$SEED QUORVEL_CRASH_OPS=$OPS \
  build/tests/crash_e2e_test --gtest_filter='*KilledMount*' >"$work/crash.out" 2>&1 || true
grep -E '^crash trials:' "$work/crash.out" || { cat "$work/crash.out"; exit 1; }
grep -A3 -E '^crash trial with seed' "$work/crash.out" || true

passed=0
failed=0
for i in $(seq 0 $((FAULT_TRIALS - 1))); do
  s=$((SEED + i))
  out="$work/fault-$i.out"
  if QUORVEL_CRASH_SEED=$s QUORVEL_FAULT_OPS=$FAULT_OPS QUORVEL_FAULT_PAST_LIMITS=1 \
    build/tests/crash_e2e_test --gtest_filter='*ServiceFaults*' >"$out" 2>&1; then
    longest=$(grep -oE 'longest [0-9]+' "$out" | cut -d' ' -f2)
    if [ "${longest:-0}" -gt "$READ_LIMIT_MS" ]; then
      failed=$((failed + 1))
      echo "fault trial seed $s: a read of the mirror took ${longest} ms"
    else
      passed=$((passed + 1))
    fi
    grep -E '^fault trial:' "$out" | sed "s/^/seed $s: /"
  else
    failed=$((failed + 1))
    echo "fault trial seed $s failed:"
    grep -E 'Failure|error|seed|want|differ|holds|fsync' "$out" | head -20
  fi
done
echo "fault trials: $FAULT_TRIALS passed: $passed failed: $failed"
