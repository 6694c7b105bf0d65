#!/usr/bin/env bash
# Write-side benchmark: the same write workloads through three or four file
# systems, timed with the same commands, printed as one table.
#
#   tmpfs     the limit
#   quorvel   a writable mount of a repository of quorvel-server on loopback
#   rclone    rclone serve webdav of a local folder on loopback, mounted by
#             rclone mount --vfs-cache-mode full --vfs-write-back 1s
#             (skipped when rclone is missing; BENCH_INSTALL=1 installs
#             Debian's rclone)
#   sshfs     localhost:<folder> (only when sshfs is installed and
#             `ssh -o BatchMode=yes localhost` works)
#
# Rows, run in this order in one mount per system:
#   untar     tar -x of a source tree: Python's standard library from
#             /usr/lib/python3.* when present, else a generated tree of
#             GEN_FILES files
#   clone     git clone of a local repository of that tree
#   fsync 4k  FSYNC_FILES files of 4 KiB, each written and fsync'ed
#   saves     SAVES saves of a SAVE_MB MiB file (write a temporary file,
#             rename it over the original; each save changes a few bytes)
#   renames   RENAMES renames of small files the service already has (made
#             untimed and shipped first)
#   rm -rf    of the untarred tree
#
# A networked system has two figures per row: until the command returns,
# and until the service holds the same bytes. For quorvel the second is the
# return of an fsync of the mount's root directory (which returns once every
# queued change is on the service); after the untar row the script checks
# that claim by exporting the repository and comparing it with tmpfs. For
# rclone and sshfs the script polls the served folder until names, sizes
# (and for the small rows content) equal tmpfs's. The quorvel columns also
# show the bytes the mount sent to the server (the server's bytes_in
# counter) and the CPU seconds used by the mount and by the server until the
# service had the row's bytes.
#
#   bench/write.sh                               defaults, a few minutes
#   FSYNC_FILES=200 SAVES=20 bench/write.sh      a quicker run
#   SYSTEMS="tmpfs quorvel" bench/write.sh       only some columns
set -euo pipefail
cd "$(dirname "$0")/.."
FSYNC_FILES=${FSYNC_FILES:-1000}
SAVES=${SAVES:-100}
SAVE_MB=${SAVE_MB:-1}
RENAMES=${RENAMES:-10000}
GEN_FILES=${GEN_FILES:-2955}
POLL_MAX=${POLL_MAX:-900}
SYSTEMS=${SYSTEMS:-"tmpfs quorvel rclone sshfs"}

[ -x build/quorvel ] && [ -x build/quorvel-server ] || scripts/setup
source bench/common.sh quorvel-wbench
note() { echo "bench: $*" >&2; }

# The source tree, its tarball and a git repository of it, made once.
pylib=$(ls -d /usr/lib/python3.[0-9]* 2>/dev/null | sort -V | tail -1 || true)
mkdir -p "$work/src"
if [ -n "$pylib" ]; then
  tree_name=$(basename "$pylib")
  cp -a "$pylib" "$work/src/$tree_name"
else
  tree_name=gen
  python3 - "$work/src/gen" "$GEN_FILES" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
for i in range(n):
    d = f"{root}/p{i // 200:02}/m{i // 20:03}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i:05}.py", "wb") as f:
        f.write(rnd.randbytes(min(int(rnd.expovariate(1 / 14000)), 1 << 20)))
PY
fi
# A tree a user would have: no byte-code caches. No symlinks either: an
# rclone mount of WebDAV cannot make them.
find "$work/src" -name __pycache__ -prune -exec rm -rf {} +
find "$work/src" -type l -delete
tar -C "$work/src" -cf "$work/tree.tar" "$tree_name"
tree_files=$(find "$work/src/$tree_name" -type f | wc -l)
tree_mb=$(du -sm --apparent-size "$work/src/$tree_name" | cut -f1)
git -C "$work/src/$tree_name" init -q
git -C "$work/src/$tree_name" add -A
git -C "$work/src/$tree_name" -c user.name=bench -c user.email=bench@localhost commit -qm tree
git -C "$work/src/$tree_name" gc -q
note "tree $tree_name: $tree_files files, $tree_mb MiB; $FSYNC_FILES fsync'ed files; $SAVES saves of $SAVE_MB MiB"

# The small workloads: fsync'ed files and editor saves.
fsync_files() {
  python3 - "$1" "$FSYNC_FILES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root, exist_ok=True)
for i in range(n):
    fd = os.open(f"{root}/f{i:05}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, (b"%05d" % i) * 819 + b"\n")
    os.fsync(fd)
    os.close(fd)
PY
}
# save_file PATH FIRST COUNT: COUNT saves (FIRST = 0 writes the original).
save_file() {
  python3 - "$1" "$2" "$3" "$SAVE_MB" <<'PY'
import os, random, sys
path, first, count, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = bytearray(random.Random(3).randbytes(mb << 20))
for i in range(first, first + count):
    # An edit: a few bytes at a place that moves from save to save.
    at = (i * 7919 * 64) % (len(data) - 16)
    data[at:at + 16] = b"save %010d\n" % i
    tmp = f"{path}.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)
PY
}

now() { date +%s.%N; }
elapsed() { awk "BEGIN{printf \"%.3f\", $2 - $1}"; }
declare -A T      # T[system,row] seconds until return
declare -A D      # D[system,row] seconds until the service has it
declare -A B      # B[row] bytes quorvel sent to the server
declare -A C      # C[row] CPU seconds of quorvel mount + server

# sig DIR [content]: names, types and file sizes under DIR (or content
# hashes). Git's config records what git found the file system can do, so
# it differs from one file system to the next and stays out.
sig() {
  [ -e "$1" ] || { echo absent; return; }
  if [ "${2:-}" = content ]; then
    (cd "$1" && find . -type f -print0 | sort -z | xargs -0r md5sum) | md5sum
  else
    (cd "$1" && find . -path ./.git/config -o \( -type f -printf '%y %P %s\n' \) -o -printf '%y %P\n' |
      LC_ALL=C sort) | md5sum
  fi
}

rows=(untar clone "fsync 4k" saves renames "rm -rf")
declare -A ROW_DIR=([untar]="$tree_name" [clone]=clone ["fsync 4k"]=fsync4k [saves]=save [renames]=ren ["rm -rf"]="$tree_name")
declare -A ROW_SIG=([untar]="" [clone]="" ["fsync 4k"]=content [saves]=content [renames]="" ["rm -rf"]="")
row_cmd() {  # ROW MOUNTPOINT
  case $1 in
    untar) tar -C "$2" -xf "$work/tree.tar" ;;
    clone) git clone -q "$work/src/$tree_name" "$2/clone" ;;
    "fsync 4k") fsync_files "$2/fsync4k" ;;
    saves) save_file "$2/save/doc.bin" 1 "$SAVES" ;;
    renames) python3 -c 'import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n): os.rename(f"{d}/f{i}", f"{d}/g{i}")' "$2/ren" "$RENAMES" ;;
    "rm -rf") rm -rf "${2:?}/$tree_name" ;;
  esac
}
row_setup() {  # ROW MOUNTPOINT: untimed preparation
  case $1 in
    saves) mkdir -p "$2/save" && save_file "$2/save/doc.bin" 0 1 ;;
    renames) mkdir -p "$2/ren" && python3 -c 'import sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n): open(f"{d}/f{i}", "w").write(str(i))' "$2/ren" "$RENAMES" ;;
  esac
}
declare -A REF    # REF[row] the signature tmpfs ends each row with

# The hooks of a networked system: durable ROW MOUNTPOINT REF returns once
# the service holds the row's folder as REF describes; and the counters.
wait_mount() {
  for _ in $(seq 1 600); do mountpoint -q "$1" && return 0; sleep 0.1; done
  note "$1 did not mount"; return 1
}
poll_served() {  # ROW SERVED-DIR REF: until the row's folder has signature REF
  local dir="$2/${ROW_DIR[$1]}" end=$(( $(date +%s) + POLL_MAX ))
  while [ "$(sig "$dir" "${ROW_SIG[$1]}")" != "$3" ]; do
    if [ "$(date +%s)" -ge "$end" ]; then note "$2: $1 did not reach the service in ${POLL_MAX}s"; return 1; fi
    sleep 0.2
  done
}
dir_fsync() { python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)' "$1"; }
cpu_of() {  # PID: user+system seconds
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0
}

run_rows() {  # SYSTEM MOUNTPOINT DURABLE-FN
  local sys=$1 mnt=$2 durable=$3 r a b c b0 c0
  for r in "${rows[@]}"; do
    if [ "$r" = saves ] || [ "$r" = renames ]; then  # the originals reach the service untimed
      row_setup "$r" "$mnt"
      $durable "$r" "$mnt" "$(sig "$mnt/${ROW_DIR[$r]}" "${ROW_SIG[$r]}")"
    fi
    b0=$(counter_bytes "$sys"); c0=$(counter_cpu "$sys")
    note "$sys: $r"
    a=$(now)
    if ! row_cmd "$r" "$mnt" >/dev/null; then
      note "$sys: $r failed"; T[$sys,$r]=nan; D[$sys,$r]=nan; continue
    fi
    b=$(now)
    if ! $durable "$r" "$mnt" "${REF[$r]:-}"; then D[$sys,$r]=nan; else c=$(now); D[$sys,$r]=$(elapsed "$a" "$c"); fi
    T[$sys,$r]=$(elapsed "$a" "$b")
    [ "$sys" = tmpfs ] && REF[$r]=$(sig "$mnt/${ROW_DIR[$r]}" "${ROW_SIG[$r]}")
    if [ "$sys" = quorvel ]; then
      B[$r]=$(( $(counter_bytes quorvel) - b0 ))
      C[$r]=$(echo "$(counter_cpu quorvel) $c0" | awk '{printf "%.1f/%.1f", $1 - $3, $2 - $4}')
      if [ "$r" = untar ]; then check_export "$r"; fi
    fi
  done
}
counter_bytes() { [ "$1" = quorvel ] && admin_status | python3 -c 'import json,sys; print(json.load(sys.stdin)["bytes_in"])' || echo 0; }
counter_cpu() { [ "$1" = quorvel ] && echo "$(cpu_of "$qpid") $(cpu_of "$spid")" || echo "0 0"; }
no_durable() { :; }

ran=()
for sys in $SYSTEMS; do
  case $sys in
  tmpfs)
    tm="$work/tmpfs"; mkdir -p "$tm"; mount -t tmpfs -o size=4g tmpfs "$tm"; mounts+=("$tm")
    run_rows tmpfs "$tm" no_durable
    ran+=(tmpfs) ;;
  quorvel)
    [ -n "${REF[untar]:-}" ] || { note "quorvel needs the tmpfs column first"; exit 1; }
    srvdata="$work/server"
    build/quorvel-server repo create --data "$srvdata" bench/data >/dev/null
    token=$(build/quorvel-server token create --data "$srvdata" --user bench)
    build/quorvel-server serve --data "$srvdata" --listen 127.0.0.1:0 >"$work/server.log" 2>&1 &
    spid=$!; pids+=("$spid")
    for _ in $(seq 1 100); do grep -q 'listening on' "$work/server.log" && break; sleep 0.1; done
    origin=$(sed -n 's/^quorvel-server: listening on //p' "$work/server.log")
    admin_status() { curl -fsS -H "X-Admin-Token: $(cat "$srvdata/admin.token")" "$origin/_admin/status"; }
    check_export() {  # ROW: the service holds the tree the row wrote
      rm -rf "$work/export"
      build/quorvel-server export --data "$srvdata" bench/data "$work/export" >/dev/null
      if diff -rq --no-dereference -x .git "$work/export/${ROW_DIR[$1]}" "$work/src/${ROW_DIR[$1]}" >"$work/export.diff" 2>&1; then
        note "quorvel: the export after $1 equals tmpfs"
      else
        note "quorvel: the export after $1 DIFFERS from tmpfs:"; head -5 "$work/export.diff" >&2
        export_differs=1
      fi
      rm -rf "$work/export"
    }
    qm="$work/quorvel"; mkdir -p "$qm"; mounts+=("$qm")
    QUORVEL_SERVER=$origin QUORVEL_TOKEN=$token QUORVEL_CONFIG_DIR=$work/qcfg QUORVEL_CACHE_DIR=$work/qcache \
      build/quorvel mount bench/data "$qm" >"$work/quorvel.log" 2>&1 &
    qpid=$!; pids+=("$qpid")
    wait_mount "$qm"
    quorvel_durable() { dir_fsync "$2"; }
    run_rows quorvel "$qm" quorvel_durable
    fusermount3 -u "$qm"; wait "$qpid" || true
    ran+=(quorvel) ;;
  rclone)
    command -v rclone >/dev/null || { note "rclone missing (BENCH_INSTALL=1 installs it); skipped"; continue; }
    served="$work/rclone-served"; mkdir -p "$served"
    port=$((20000 + RANDOM % 20000))
    rclone serve webdav "$served" --addr "127.0.0.1:$port" >"$work/rclone-serve.log" 2>&1 &
    pids+=($!)
    sleep 1
    rm_="$work/rclone"; mkdir -p "$rm_"; mounts+=("$rm_")
    rclone mount :webdav: --webdav-url "http://127.0.0.1:$port" "$rm_" --vfs-cache-mode full \
      --vfs-write-back 1s --cache-dir "$work/rclone-cache" >"$work/rclone-mount.log" 2>&1 &
    pids+=($!)
    wait_mount "$rm_"
    rclone_durable() { poll_served "$1" "$served" "$3"; }
    run_rows rclone "$rm_" rclone_durable
    ran+=(rclone) ;;
  sshfs)
    if ! command -v sshfs >/dev/null || ! ssh -o BatchMode=yes -o ConnectTimeout=3 localhost true 2>/dev/null; then
      note "sshfs missing or no key login to localhost; skipped"; continue
    fi
    sserved="$work/sshfs-served"; mkdir -p "$sserved"
    sm="$work/sshfs"; mkdir -p "$sm"; mounts+=("$sm")
    sshfs -o BatchMode=yes "localhost:$sserved" "$sm"
    sshfs_durable() { poll_served "$1" "$sserved" "$3"; }
    run_rows sshfs "$sm" sshfs_durable
    ran+=(sshfs) ;;
  esac
done

declare -A TARGET=(
  [untar]="<=1.0 (<=3)" [clone]="<=2 (<=5)" ["fsync 4k"]="<=1.0 (=)"
  [saves]="<=1.0 (<=1.5)" [renames]="<=1.0 (<=5)" ["rm -rf"]="<=0.3 (<=2)")
echo
echo "seconds; networked columns: until the command returns (until the service has the bytes)"
printf '%-10s' row
for s in "${ran[@]}"; do printf '%18s' "$s"; done
printf '%16s%10s%14s\n' "quorvel target" "sent MiB" "cpu mount/srv"
for r in "${rows[@]}"; do
  printf '%-10s' "$r"
  for s in "${ran[@]}"; do
    if [ "$s" = tmpfs ]; then printf '%18.3f' "${T[$s,$r]}"
    else printf '%18s' "$(printf '%.2f (%s)' "${T[$s,$r]}" "${D[$s,$r]}")"; fi
  done
  if [ -n "${B[$r]:-}" ]; then
    printf '%16s%10.1f%14s\n' "${TARGET[$r]}" "$(awk "BEGIN{print ${B[$r]} / 1048576}")" "${C[$r]}"
  else printf '%16s\n' "${TARGET[$r]}"; fi
done
echo "(tree $tree_name: $tree_files files, $tree_mb MiB; fsync 4k: $FSYNC_FILES files; saves: $SAVES x $SAVE_MB MiB, target at most 10 MiB sent for 100)"
[ -z "${export_differs:-}" ] || { note "the quorvel export differed from tmpfs"; exit 1; }
