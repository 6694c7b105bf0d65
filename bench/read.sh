#!/usr/bin/env bash
# Read-side benchmark: the same data served three ways, timed with the same
# commands, printed as one table.
#
#   quorvel   quorvel-server on loopback, mounted by quorvel
#   tmpfs     the data on tmpfs (the limit)
#   rclone    rclone serve webdav on loopback, mounted by rclone mount
#             with --vfs-cache-mode full (skipped when rclone is missing;
#             BENCH_INSTALL=1 installs Debian's rclone)
#
# Data: a tree of DIRS directories holding TREE entries in all, SMALL small
# files (1-64 KiB) and one file of BIG_MB MiB. Defaults are the full size;
# smaller values make a quick run:  TREE=10000 DIRS=1000 SMALL=1000 BIG_MB=128 bench/read.sh
# RCLONE=0 leaves rclone out.
#
# Rows: mount until the first find completes (cold), a second find -ls
# (warm), cat of every small file cold and warm, sequential read of the big
# file cold and warm, random 4 KiB reads of it. Columns: seconds per system
# and quorvel's ratio to each.
set -euo pipefail
cd "$(dirname "$0")/.."
TREE=${TREE:-100000}
DIRS=${DIRS:-10000}
SMALL=${SMALL:-10000}
BIG_MB=${BIG_MB:-1024}
RANDOM_READS=${RANDOM_READS:-2000}

[ -x build/quorvel ] || scripts/setup
source bench/common.sh quorvel-bench

echo "bench: writing data (tree $TREE entries in $DIRS dirs, $SMALL small files, ${BIG_MB} MiB file)" >&2
data="$work/data"
python3 - "$data" "$TREE" "$DIRS" "$SMALL" "$BIG_MB" <<'PY'
import os, random, sys
root, tree, dirs, small, big = sys.argv[1], *map(int, sys.argv[2:])
rnd = random.Random(7)
for d in range(dirs):
    os.makedirs(f"{root}/tree/d{d // 100:03}/d{d:05}", exist_ok=True)
files = max(tree - dirs - dirs // 100, 0)
for i in range(files):
    d = i % dirs
    open(f"{root}/tree/d{d // 100:03}/d{d:05}/f{i:06}", "wb").close()
os.makedirs(f"{root}/small", exist_ok=True)
for i in range(small):
    with open(f"{root}/small/s{i:05}", "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1024, 64 * 1024)))
with open(f"{root}/big.bin", "wb") as f:
    chunk = rnd.randbytes(1 << 20)
    for i in range(big):
        f.write(chunk[i % 7:] + chunk[:i % 7])
PY

# A small program for random reads: N reads of 4 KiB at random offsets.
randread() {
  python3 - "$1" "$RANDOM_READS" <<'PY'
import os, random, sys
path, n = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_RDONLY)
size = os.fstat(fd).st_size
rnd = random.Random(1)
for _ in range(n):
    os.pread(fd, 4096, rnd.randrange(0, max(size - 4096, 1)))
PY
}

now() { date +%s.%N; }
declare -A T
# measure SYSTEM ROW COMMAND...
measure() {
  local sys=$1 row=$2; shift 2
  local a b; a=$(now); "$@" >/dev/null 2>&1; b=$(now)
  T[$sys,$row]=$(awk "BEGIN{print $b - $a}")
}
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }

run_rows() {  # SYSTEM MOUNTPOINT MOUNT-COMMAND...
  local sys=$1 mnt=$2; shift 2
  local a b; a=$(now)
  "$@"
  find "$mnt" >/dev/null
  b=$(now); T[$sys,mount+find]=$(awk "BEGIN{print $b - $a}")
  measure "$sys" "find -ls warm" find "$mnt" -ls
  drop_caches
  measure "$sys" "cat small cold" sh -c "cat '$mnt'/small/* >/dev/null"
  measure "$sys" "cat small warm" sh -c "cat '$mnt'/small/* >/dev/null"
  drop_caches
  measure "$sys" "big seq cold" cat "$mnt/big.bin"
  measure "$sys" "big seq warm" cat "$mnt/big.bin"
  measure "$sys" "big random 4k" randread "$mnt/big.bin"
}

wait_mount() {
  for _ in $(seq 1 600); do mountpoint -q "$1" && return 0; sleep 0.1; done
  echo "bench: $1 did not mount" >&2; return 1
}

# tmpfs: the limit.
tm="$work/tmpfs"; mkdir -p "$tm"; mount -t tmpfs -o size=$((BIG_MB + 2048))m tmpfs "$tm"; mounts+=("$tm")
cp -a "$data/." "$tm/"
run_rows tmpfs "$tm" true

# quorvel.
srvdata="$work/server"
build/quorvel-server repo create --data "$srvdata" bench/data >/dev/null
build/quorvel-server import --data "$srvdata" bench/data "$data" >/dev/null
token=$(build/quorvel-server token create --data "$srvdata" --user bench)
build/quorvel-server serve --data "$srvdata" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'listening on' "$work/server.log" && break; sleep 0.1; done
origin=$(sed -n 's/^quorvel-server: listening on //p' "$work/server.log")
qm="$work/quorvel"; mkdir -p "$qm"; mounts+=("$qm")
quorvel_mount() {
  QUORVEL_SERVER=$origin QUORVEL_TOKEN=$token QUORVEL_CONFIG_DIR=$work/qcfg QUORVEL_CACHE_DIR=$work/qcache \
    build/quorvel mount bench/data "$qm" --read-only >"$work/quorvel.log" 2>&1 &
  pids+=($!)
  wait_mount "$qm"
}
run_rows quorvel "$qm" quorvel_mount

# rclone, when available (RCLONE=0 leaves it out).
systems=(quorvel tmpfs)
if [ "${RCLONE:-1}" != 0 ] && command -v rclone >/dev/null; then
  port=$((20000 + RANDOM % 20000))
  rclone serve webdav "$data" --addr 127.0.0.1:$port >"$work/rclone-serve.log" 2>&1 &
  pids+=($!)
  sleep 1
  rm_="$work/rclone"; mkdir -p "$rm_"; mounts+=("$rm_")
  rclone_mount() {
    rclone mount :webdav: --webdav-url "http://127.0.0.1:$port" "$rm_" --vfs-cache-mode full \
      --cache-dir "$work/rclone-cache" >"$work/rclone-mount.log" 2>&1 &
    pids+=($!)
    wait_mount "$rm_"
  }
  run_rows rclone "$rm_" rclone_mount
  systems+=(rclone)
fi

rows=("mount+find" "find -ls warm" "cat small cold" "cat small warm" "big seq cold" "big seq warm" "big random 4k")
printf '%-16s' "row"; for s in "${systems[@]}"; do printf '%12s' "$s (s)"; done
for s in "${systems[@]:1}"; do printf '%16s' "quorvel/$s"; done; echo
for r in "${rows[@]}"; do
  printf '%-16s' "$r"
  for s in "${systems[@]}"; do printf '%12.3f' "${T[$s,$r]}"; done
  for s in "${systems[@]:1}"; do printf '%16.2f' "$(awk "BEGIN{print ${T[quorvel,$r]} / ${T[$s,$r]}}")"; done
  echo
done
echo "(big file ${BIG_MB} MiB: warm sequential read by quorvel at $(awk "BEGIN{printf \"%.0f\", $BIG_MB / ${T[quorvel,big seq warm]}}") MiB/s)"
