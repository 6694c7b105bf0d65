#!/usr/bin/env bash
# Write-side benchmark: the same write workloads through three or four file
# systems, timed with the same commands, printed as one table.
#
#   tmpfs     the limit
#   quorvel   a writable mount of a repository of quorvel-server on loopback
#   rclone    rclone serve webdav of a local folder on loopback, mounted by
#             rclone mount --vfs-cache-mode full --vfs-write-back 1s
#             (skipped when rclone is missing)
#   sshfs     sshfs of a local folder through a private sshd on 127.0.0.1
#             (a port, host key and client key of its own in the scratch
#             folder; with no_contain_symlinks where sshfs has it, since
#             Debian's sshfs otherwise cannot read an absolute symlink;
#             skipped when sshfs or sshd is missing)
#
# BENCH_INSTALL=1 installs the Debian packages the peers need: rclone,
# sshfs, openssh-server, and python3-venv for the venv row.
#
# Rows, run in this order in one mount per system (the name in brackets
# selects it in ROWS):
#   untar         [untar] tar -x of a source tree: Python's standard library
#                 from /usr/lib/python3.* when present, else a generated
#                 tree of GEN_FILES files
#   clone         [clone] git clone of a local repository of that tree
#   fsync 4k      [fsync] FSYNC_FILES files of 4 KiB, each written and
#                 fsync'ed
#   saves         [saves] SAVES saves of a SAVE_MB MiB file (write a
#                 temporary file, rename it over the original; each save
#                 changes a few bytes)
#   renames       [renames] RENAMES renames of small files the service
#                 already has (made untimed and shipped first)
#   rm -rf        [rm] of the untarred tree
#   creates 10k   [creates] CREATE_FILES empty files made in a new folder
#   unlinks 10k   [unlinks] removal of those files, one unlink each
#   rsync         [rsync] rsync -aHAX /usr/share/doc/ into a new folder; a
#                 system that cannot copy a small probe tree that way (an
#                 xattr, an access list, a link made before its target)
#                 gets the first of -aHAX --omit-link-times, -aH, -aH
#                 --omit-link-times, -aH --no-links that can, shown under
#                 the table
#   venv          [venv] /usr/bin/python3 -m venv (with pip)
#   50k create    [big-create] BIG_DIR_FILES empty files in one folder
#   50k ls -l     [big-ls] ls -l of that folder
#   50k rm -rf    [big-rm] rm -rf of that folder
# A row whose input is missing (rm -rf without untar, say) makes it
# untimed first. Two more rows run through a second quorvel-server started
# with --latency-ms LATENCY_MS and a mount of its own, in the quorvel
# column only:
#   fsync @25ms   [lat-fsync] the median milliseconds of one fsync over
#                 LAT_FSYNC_FILES files of 4 KiB, each written and fsync'ed
#   untar @25ms   [lat-untar] the untar row, with its ratio to the loopback
#                 untar
#
# A networked system has two figures per row: until the command returns,
# and until the service holds the same bytes. For quorvel the second is the
# return of an fsync of the mount's root directory (which returns once every
# queued change is on the service); after the untar rows the script checks
# that claim by exporting the repository and comparing it with tmpfs. For
# rclone and sshfs the script polls the served folder until names, sizes
# (and for the small rows content) equal tmpfs's, for at most POLL_MAX
# seconds (">POLL_MAX" in the table); for venv the files that hold the
# venv's own path (bin/, pyvenv.cfg, byte code) count by name only. A row
# that fails shows "failed", with its last line of errors under the
# table. The quorvel columns also show the bytes the mount sent to the
# server (the server's bytes_in counter) and the CPU seconds used by the
# mount and by the server until the service had the row's bytes.
#
#   bench/write.sh                               defaults (the rclone column
#                                                alone takes most of an hour)
#   FSYNC_FILES=200 SAVES=20 RENAMES=2000 CREATE_FILES=2000 BIG_DIR_FILES=10000 \
#     bench/write.sh                             a quicker run
#   SYSTEMS="tmpfs quorvel" bench/write.sh       only some columns
#   ROWS="untar rsync lat-untar" bench/write.sh  only some rows
#   BENCH_LOGS=/tmp/logs bench/write.sh          keep the mounts' and
#                                                servers' logs there
set -euo pipefail
cd "$(dirname "$0")/.."
FSYNC_FILES=${FSYNC_FILES:-1000}
SAVES=${SAVES:-100}
SAVE_MB=${SAVE_MB:-1}
RENAMES=${RENAMES:-10000}
CREATE_FILES=${CREATE_FILES:-10000}
BIG_DIR_FILES=${BIG_DIR_FILES:-50000}
LATENCY_MS=${LATENCY_MS:-25}
LAT_FSYNC_FILES=${LAT_FSYNC_FILES:-100}
GEN_FILES=${GEN_FILES:-2955}
POLL_MAX=${POLL_MAX:-900}
SYSTEMS=${SYSTEMS:-"tmpfs quorvel rclone sshfs"}
ALL_ROWS="untar clone fsync saves renames rm creates unlinks rsync venv big-create big-ls big-rm lat-fsync lat-untar"
ROWS=${ROWS:-$ALL_ROWS}
BENCH_LOGS=${BENCH_LOGS:-}
for r in $ROWS; do
  [[ " $ALL_ROWS " == *" $r "* ]] || { echo "bench: unknown row $r (rows: $ALL_ROWS)" >&2; exit 2; }
done

[ -x build/quorvel ] && [ -x build/quorvel-server ] || scripts/setup
source bench/common.sh quorvel-wbench
note() { echo "bench: $*" >&2; }
# The helpers' interpreter: the system's, not a version manager's shim
# (which adds a tenth of a second to every start).
py=/usr/bin/python3
[ -x "$py" ] || py=python3
# The logs go with $work; BENCH_LOGS keeps a copy.
keep_logs() { [ -z "$BENCH_LOGS" ] || { mkdir -p "$BENCH_LOGS"; cp "$work"/*.log "$BENCH_LOGS"/ 2>/dev/null || true; }; }
trap 'keep_logs; cleanup' EXIT

# The source tree, its tarball and a git repository of it, made once.
pylib=$(ls -d /usr/lib/python3.[0-9]* 2>/dev/null | sort -V | tail -1 || true)
mkdir -p "$work/src"
if [ -n "$pylib" ]; then
  tree_name=$(basename "$pylib")
  cp -a "$pylib" "$work/src/$tree_name"
else
  tree_name=gen
  "$py" - "$work/src/gen" "$GEN_FILES" <<'PY'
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
doc_files=$(find /usr/share/doc -type f | wc -l)
doc_links=$(find /usr/share/doc -type l | wc -l)
doc_mb=$(du -sm --apparent-size /usr/share/doc | cut -f1)
note "tree $tree_name: $tree_files files, $tree_mb MiB; $FSYNC_FILES fsync'ed files; $SAVES saves of $SAVE_MB MiB"

# The probe tree that picks a system's rsync flags: a file with an xattr
# and an access list (u::rw-,u:nobody:r--,g::r--,m::r--,o::r--), and a
# link made before its target, as /usr/share/doc has them.
probe="$work/rsync-probe"
mkdir -p "$probe/a" "$probe/b"
echo probe >"$probe/a/f"
ln -s ../b/g "$probe/a/l"
echo probe >"$probe/b/g"
setfattr -n user.bench -v 1 "$probe/a/f" 2>/dev/null || note "no user xattr on $work; the rsync probe has none"
setfattr -n system.posix_acl_access \
  -v 0x0200000001000600ffffffff02000400feff000004000400ffffffff10000400ffffffff20000400ffffffff \
  "$probe/a/f" 2>/dev/null || note "no access list on $work; the rsync probe has none"

# The small workloads: fsync'ed files and editor saves.
fsync_files() {
  "$py" - "$1" "$FSYNC_FILES" <<'PY'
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
# lat_fsync DIR: LAT_FSYNC_FILES files of 4 KiB, each written and
# fsync'ed; prints the median milliseconds of one fsync.
lat_fsync() {
  "$py" - "$1" "$LAT_FSYNC_FILES" <<'PY'
import os, statistics, sys, time
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root, exist_ok=True)
ms = []
for i in range(n):
    fd = os.open(f"{root}/f{i:05}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, (b"%05d" % i) * 819 + b"\n")
    t = time.perf_counter()
    os.fsync(fd)
    ms.append((time.perf_counter() - t) * 1000)
    os.close(fd)
print(f"{statistics.median(ms):.1f}")
PY
}
# save_file PATH FIRST COUNT: COUNT saves (FIRST = 0 writes the original).
save_file() {
  "$py" - "$1" "$2" "$3" "$SAVE_MB" <<'PY'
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
# empty_files DIR COUNT: COUNT empty files made in DIR, one open each.
empty_files() {
  "$py" -c 'import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
for i in range(n): open(f"{d}/f{i:06}", "w").close()' "$1" "$2"
}
# unlink_files DIR COUNT: the files empty_files made, one unlink each.
unlink_files() {
  "$py" -c 'import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n): os.unlink(f"{d}/f{i:06}")' "$1" "$2"
}

now() { date +%s.%N; }
elapsed() { awk "BEGIN{printf \"%.3f\", $2 - $1}"; }
kilo() { if [ $(($1 % 1000)) = 0 ]; then echo "$(($1 / 1000))k"; else echo "$1"; fi; }
declare -A T      # T[system,row] seconds until return
declare -A D      # D[system,row] seconds until the service has it
declare -A B      # B[row] bytes quorvel sent to the server
declare -A C      # C[row] CPU seconds of quorvel mount + server
declare -A FAIL   # FAIL[system,row] the last line a failed row printed
declare -A RSYNC  # RSYNC[system] the rsync flags the probe picked

# sig DIR [MODE]: names, types and file sizes under DIR; MODE content:
# content hashes instead; nolinks: symlinks left out; venv: the files that
# hold the venv's own path by name only. Git's config records what git
# found the file system can do, so it differs from one file system to the
# next and stays out.
sig() {
  [ -e "$1" ] || { echo absent; return; }
  case ${2:-} in
  content) (cd "$1" && find . -type f -print0 | sort -z | xargs -0r md5sum) | md5sum ;;
  nolinks) (cd "$1" && find . -type l -o \( -type f -printf '%y %P %s\n' \) -o -printf '%y %P\n' |
    LC_ALL=C sort) | md5sum ;;
  venv) (cd "$1" && find . \( -path './bin/*' -o -name pyvenv.cfg -o -name '*.pyc' \) -printf '%y %P\n' -o \
    \( -type f -printf '%y %P %s\n' \) -o -printf '%y %P\n' | LC_ALL=C sort) | md5sum ;;
  *) (cd "$1" && find . -path ./.git/config -o \( -type f -printf '%y %P %s\n' \) -o -printf '%y %P\n' |
    LC_ALL=C sort) | md5sum ;;
  esac
}

# The selected rows in their order; base_rows without the latency rows.
rows=() base_rows=()
for r in $ALL_ROWS; do
  [[ " $ROWS " == *" $r "* ]] || continue
  rows+=("$r")
  [[ $r == lat-* ]] || base_rows+=("$r")
done
declare -A LABEL=([untar]=untar [clone]=clone [fsync]="fsync 4k" [saves]=saves [renames]=renames [rm]="rm -rf"
  [creates]="creates $(kilo "$CREATE_FILES")" [unlinks]="unlinks $(kilo "$CREATE_FILES")" [rsync]=rsync [venv]=venv
  [big-create]="$(kilo "$BIG_DIR_FILES") create" [big-ls]="$(kilo "$BIG_DIR_FILES") ls -l"
  [big-rm]="$(kilo "$BIG_DIR_FILES") rm -rf" [lat-fsync]="fsync @${LATENCY_MS}ms" [lat-untar]="untar @${LATENCY_MS}ms")
declare -A ROW_DIR=([untar]="$tree_name" [clone]=clone [fsync]=fsync4k [saves]=save [renames]=ren [rm]="$tree_name"
  [creates]=c10k [unlinks]=c10k [rsync]=doc [venv]=venv [big-create]=big [big-ls]=big [big-rm]=big
  [lat-fsync]=latfsync [lat-untar]="$tree_name")
declare -A ROW_SIG=([fsync]=content [saves]=content [venv]=venv [lat-fsync]=content)
row_cmd() {  # ROW MOUNTPOINT SYSTEM
  case $1 in
    untar | lat-untar) tar -C "$2" -xf "$work/tree.tar" ;;
    clone) git clone -q "$work/src/$tree_name" "$2/clone" ;;
    fsync) fsync_files "$2/fsync4k" ;;
    lat-fsync) lat_fsync "$2/latfsync" >"$work/lat-fsync.ms" ;;
    saves) save_file "$2/save/doc.bin" 1 "$SAVES" ;;
    renames) "$py" -c 'import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n): os.rename(f"{d}/f{i}", f"{d}/g{i}")' "$2/ren" "$RENAMES" ;;
    rm) rm -rf "${2:?}/$tree_name" ;;
    creates) empty_files "$2/c10k" "$CREATE_FILES" ;;
    unlinks) unlink_files "$2/c10k" "$CREATE_FILES" ;;
    rsync) read -ra flags <<<"${RSYNC[$3]}" && rsync "${flags[@]}" /usr/share/doc/ "$2/doc/" ;;
    venv) /usr/bin/python3 -m venv "$2/venv" ;;
    big-create) empty_files "$2/big" "$BIG_DIR_FILES" ;;
    big-ls) ls -l "$2/big" ;;
    big-rm) rm -rf "${2:?}/big" ;;
  esac
}
# rsync_flags MOUNTPOINT: the first set of flags that copies the probe tree
# into the mount without an error.
rsync_flags() {
  local f flags
  for f in "-aHAX" "-aHAX --omit-link-times" "-aH" "-aH --omit-link-times" "-aH --no-links"; do
    rm -rf "$1/.rsync-probe"
    read -ra flags <<<"$f"
    if rsync "${flags[@]}" "$probe/" "$1/.rsync-probe/" >/dev/null 2>&1; then rm -rf "$1/.rsync-probe"; echo "$f"; return; fi
  done
  rm -rf "$1/.rsync-probe"
  echo "-aHAX"
}
row_setup() {  # ROW MOUNTPOINT SYSTEM: untimed preparation; false when there is none
  case $1 in
    saves) mkdir -p "$2/save" && save_file "$2/save/doc.bin" 0 1 ;;
    renames) mkdir -p "$2/ren" && "$py" -c 'import sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n): open(f"{d}/f{i}", "w").write(str(i))' "$2/ren" "$RENAMES" ;;
    rm) [ ! -e "$2/$tree_name" ] && tar -C "$2" -xf "$work/tree.tar" ;;
    unlinks) [ ! -e "$2/c10k" ] && empty_files "$2/c10k" "$CREATE_FILES" ;;
    big-ls | big-rm) [ ! -e "$2/big" ] && empty_files "$2/big" "$BIG_DIR_FILES" ;;
    rsync) RSYNC[$3]=$(rsync_flags "$2") ;;
    *) false ;;
  esac
}
declare -A REF    # REF[row] the signature tmpfs ends each row with

# The hooks of a networked system: durable ROW MOUNTPOINT REF MODE returns
# once the service holds the row's folder as REF (a sig of MODE) describes;
# and the counters.
wait_mount() {
  for _ in $(seq 1 600); do mountpoint -q "$1" && return 0; sleep 0.1; done
  note "$1 did not mount"; return 1
}
poll_served() {  # ROW SERVED-DIR REF MODE: until the row's folder has signature REF
  local dir="$2/${ROW_DIR[$1]}" end=$(( $(date +%s) + POLL_MAX ))
  while [ "$(sig "$dir" "$4")" != "$3" ]; do
    if [ "$(date +%s)" -ge "$end" ]; then note "$2: $1 did not reach the service in ${POLL_MAX}s"; return 1; fi
    sleep 0.2
  done
}
dir_fsync() { "$py" -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)' "$1"; }
cpu_of() {  # PID: user+system seconds
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0
}
free_port() { "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

run_rows() {  # SYSTEM MOUNTPOINT DURABLE-FN ROW...: those of the rows that ROWS selects
  local sys=$1 mnt=$2 durable=$3 r a b c b0 c0 mode ref
  shift 3
  for r in "$@"; do
    [[ " $ROWS " == *" $r "* ]] || continue
    mode=${ROW_SIG[$r]:-}
    if row_setup "$r" "$mnt" "$sys"; then  # what the row starts from reaches the service untimed
      $durable "$r" "$mnt" "$(sig "$mnt/${ROW_DIR[$r]}" "$mode")" "$mode" || note "$sys: ${LABEL[$r]}: the service lacks the untimed start"
    fi
    ref=${REF[$r]:-}
    if [ "$r" = rsync ] && [[ ${RSYNC[$sys]} == *--no-links* ]]; then mode=nolinks ref=${REF[rsync-nolinks]:-}; fi
    b0=$(counter_bytes "$sys"); c0=$(counter_cpu "$sys")
    note "$sys: ${LABEL[$r]}"
    a=$(now)
    if ! row_cmd "$r" "$mnt" "$sys" >/dev/null 2>"$work/row.err"; then
      FAIL[$sys,$r]=$(grep -v '^$' "$work/row.err" | tail -1 | cut -c1-150)
      note "$sys: ${LABEL[$r]} failed: ${FAIL[$sys,$r]}"; T[$sys,$r]=nan; D[$sys,$r]=nan; continue
    fi
    b=$(now)
    if ! $durable "$r" "$mnt" "$ref" "$mode"; then
      if [ "$sys" = quorvel ]; then D[$sys,$r]="fsync failed"; else D[$sys,$r]=">$POLL_MAX"; fi
    else c=$(now); D[$sys,$r]=$(elapsed "$a" "$c"); fi
    T[$sys,$r]=$(elapsed "$a" "$b")
    if [ "$sys" = tmpfs ]; then
      REF[$r]=$(sig "$mnt/${ROW_DIR[$r]}" "$mode")
      [ "$r" != rsync ] || REF[rsync-nolinks]=$(sig "$mnt/${ROW_DIR[$r]}" nolinks)
    fi
    if [ "$sys" = quorvel ]; then
      B[$r]=$(( $(counter_bytes quorvel) - b0 ))
      C[$r]=$(echo "$(counter_cpu quorvel) $c0" | awk '{printf "%.1f/%.1f", $1 - $3, $2 - $4}')
      if [ "$r" = untar ] || [ "$r" = lat-untar ]; then check_export "$r"; fi
    fi
  done
}
counter_bytes() { [ "$1" = quorvel ] && admin_status | "$py" -c 'import json,sys; print(json.load(sys.stdin)["bytes_in"])' || echo 0; }
counter_cpu() { [ "$1" = quorvel ] && echo "$(cpu_of "$qpid") $(cpu_of "$spid")" || echo "0 0"; }
no_durable() { :; }

# quorvel_up NAME [SERVE-FLAG...]: a quorvel-server of its own (data in
# $work/NAME-server) and a mount of its repository at $work/NAME; sets
# srvdata, origin, spid, qm and qpid.
quorvel_up() {
  local name=$1 token
  shift
  srvdata="$work/$name-server"
  build/quorvel-server repo create --data "$srvdata" bench/data >/dev/null
  token=$(build/quorvel-server token create --data "$srvdata" --user bench)
  build/quorvel-server serve --data "$srvdata" --listen 127.0.0.1:0 "$@" >"$work/$name-server.log" 2>&1 &
  spid=$!; pids+=("$spid")
  for _ in $(seq 1 100); do grep -q 'listening on' "$work/$name-server.log" && break; sleep 0.1; done
  origin=$(sed -n 's/^quorvel-server: listening on //p' "$work/$name-server.log")
  qm="$work/$name"; mkdir -p "$qm"; mounts+=("$qm")
  QUORVEL_SERVER=$origin QUORVEL_TOKEN=$token QUORVEL_CONFIG_DIR=$work/$name-cfg QUORVEL_CACHE_DIR=$work/$name-cache \
    build/quorvel mount bench/data "$qm" >"$work/$name.log" 2>&1 &
  qpid=$!; pids+=("$qpid")
  wait_mount "$qm"
}
quorvel_down() { fusermount3 -u "$qm"; wait "$qpid" || true; }
admin_status() { curl -fsS -H "X-Admin-Token: $(cat "$srvdata/admin.token")" "$origin/_admin/status"; }
check_export() {  # ROW: the service holds the tree the row wrote
  rm -rf "$work/export"
  build/quorvel-server export --data "$srvdata" bench/data "$work/export" >/dev/null
  if diff -rq --no-dereference -x .git "$work/export/${ROW_DIR[$1]}" "$work/src/${ROW_DIR[$1]}" >"$work/export.diff" 2>&1; then
    note "quorvel: the export after ${LABEL[$1]} equals tmpfs"
  else
    note "quorvel: the export after ${LABEL[$1]} DIFFERS from tmpfs:"; head -5 "$work/export.diff" >&2
    export_differs=1
  fi
  rm -rf "$work/export"
}
quorvel_durable() { dir_fsync "$2"; }

ran=()
for sys in $SYSTEMS; do
  case $sys in
  tmpfs)
    tm="$work/tmpfs"; mkdir -p "$tm"; mount -t tmpfs -o size=4g tmpfs "$tm"; mounts+=("$tm")
    run_rows tmpfs "$tm" no_durable "${base_rows[@]}"
    ran+=(tmpfs) ;;
  quorvel)
    [ "${ran[0]:-}" = tmpfs ] || { note "quorvel needs the tmpfs column first"; exit 1; }
    quorvel_up quorvel
    run_rows quorvel "$qm" quorvel_durable "${base_rows[@]}"
    quorvel_down
    # The latency rows: a second server that answers each request after
    # LATENCY_MS milliseconds, and a mount of its own.
    if [[ " $ROWS " == *" lat-"* ]]; then
      quorvel_up quorvel-lat --latency-ms "$LATENCY_MS"
      run_rows quorvel "$qm" quorvel_durable lat-fsync lat-untar
      quorvel_down
    fi
    ran+=(quorvel) ;;
  rclone)
    command -v rclone >/dev/null || { note "rclone missing (BENCH_INSTALL=1 installs it); skipped"; continue; }
    served="$work/rclone-served"; mkdir -p "$served"
    port=$(free_port)
    rclone serve webdav "$served" --addr "127.0.0.1:$port" >"$work/rclone-serve.log" 2>&1 &
    rspid=$!; pids+=("$rspid")
    sleep 1
    rm_="$work/rclone"; mkdir -p "$rm_"; mounts+=("$rm_")
    rclone mount :webdav: --webdav-url "http://127.0.0.1:$port" "$rm_" --vfs-cache-mode full \
      --vfs-write-back 1s --cache-dir "$work/rclone-cache" >"$work/rclone-mount.log" 2>&1 &
    rmpid=$!; pids+=("$rmpid")
    wait_mount "$rm_"
    rclone_durable() { poll_served "$1" "$served" "$3" "$4"; }
    run_rows rclone "$rm_" rclone_durable "${base_rows[@]}"
    # Uploads still queued (after a poll gave up) stay out of the next column.
    fusermount3 -u -z "$rm_" || true
    kill "$rmpid" "$rspid" 2>/dev/null || true
    ran+=(rclone) ;;
  sshfs)
    if ! command -v sshfs >/dev/null || [ ! -x /usr/sbin/sshd ]; then
      note "sshfs or sshd missing (BENCH_INSTALL=1 installs them); skipped"; continue
    fi
    # A private sshd on 127.0.0.1: a port, host key, client key and config
    # of its own; the system's sshd and its config stay out of it.
    ssh-keygen -q -t ed25519 -N '' -f "$work/ssh_host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$work/ssh_client_key"
    cp "$work/ssh_client_key.pub" "$work/authorized_keys"
    sport=$(free_port)
    cat >"$work/sshd_config" <<CONF
ListenAddress 127.0.0.1
HostKey $work/ssh_host_key
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PidFile none
Subsystem sftp internal-sftp
CONF
    mkdir -p /run/sshd  # sshd's privilege separation folder
    /usr/sbin/sshd -D -e -f "$work/sshd_config" -p "$sport" >"$work/sshd.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do grep -q 'Server listening' "$work/sshd.log" && break; sleep 0.1; done
    sserved="$work/sshfs-served"; mkdir -p "$sserved"
    sm="$work/sshfs"; mkdir -p "$sm"; mounts+=("$sm")
    # Debian's sshfs refuses to read absolute symlinks and those with ".."
    # unless told otherwise (contain_symlinks); a venv needs bin/python3.
    sopts="IdentityFile=$work/ssh_client_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes"
    if sshfs --help 2>&1 | grep -q no_contain_symlinks; then sopts+=,no_contain_symlinks; fi
    if ! sshfs -p "$sport" -o "$sopts" "root@127.0.0.1:$sserved" "$sm" 2>"$work/sshfs.log"; then
      note "sshfs did not mount; skipped:"; cat "$work/sshfs.log" "$work/sshd.log" >&2; continue
    fi
    # sshfs writes through, so the service has a row when it returns; the
    # poll stays the same as rclone's all the same.
    sshfs_durable() { poll_served "$1" "$sserved" "$3" "$4"; }
    run_rows sshfs "$sm" sshfs_durable "${base_rows[@]}"
    ran+=(sshfs) ;;
  esac
done

declare -A TARGET=(
  [untar]="<=1.0 (<=3)" [clone]="<=2 (<=5)" [fsync]="<=1.0 (=)"
  [saves]="<=1.0 (<=1.5)" [renames]="<=1.0 (<=5)" [rm]="<=0.3 (<=2)"
  [creates]="<=1.0" [unlinks]="<=0.5" [rsync]="<=5" [venv]="<=7"
  [big-create]="<=5" [big-ls]="<=1" [big-rm]="<=2"
  [lat-fsync]="<=30 ms" [lat-untar]="<=1.2x loopback")
cell() {  # SYSTEM ROW: one cell of the table
  local s=$1 r=$2
  if [[ $r == lat-* ]] && [ "$s" != quorvel ]; then echo "-"
  elif [ -z "${T[$s,$r]:-}" ]; then echo "-"
  elif [ "${T[$s,$r]}" = nan ]; then echo "failed"
  elif [ "$r" = lat-fsync ]; then echo "$(cat "$work/lat-fsync.ms") ms/fsync"
  elif [ "$s" = tmpfs ]; then printf '%.3f' "${T[$s,$r]}"
  else printf '%.2f (%s)' "${T[$s,$r]}" "${D[$s,$r]}"; fi
}
echo
echo "seconds; networked columns: until the command returns (until the service has the bytes)"
printf '%-13s' row
for s in "${ran[@]}"; do printf '%18s' "$s"; done
printf '%17s%10s%14s\n' "quorvel target" "sent MiB" "cpu mount/srv"
for r in "${rows[@]}"; do
  [[ $r != lat-* ]] || [[ " ${ran[*]} " == *" quorvel "* ]] || continue
  printf '%-13s' "${LABEL[$r]}"
  for s in "${ran[@]}"; do printf '%18s' "$(cell "$s" "$r")"; done
  if [ -n "${B[$r]:-}" ]; then
    printf '%17s%10.1f%14s' "${TARGET[$r]}" "$(awk "BEGIN{print ${B[$r]} / 1048576}")" "${C[$r]}"
  else printf '%17s' "${TARGET[$r]}"; fi
  if [ "$r" = lat-untar ] && [[ ${D[quorvel,untar]:-} =~ ^[0-9.]+$ && ${D[quorvel,lat-untar]:-} =~ ^[0-9.]+$ ]]; then
    awk -v t="${T[quorvel,lat-untar]}" -v d="${D[quorvel,lat-untar]}" -v t0="${T[quorvel,untar]}" -v d0="${D[quorvel,untar]}" \
      'BEGIN{printf "  %.2fx (%.2fx) of loopback untar", t / t0, d / d0}'
  fi
  echo
done
echo "(tree $tree_name: $tree_files files, $tree_mb MiB; fsync 4k: $FSYNC_FILES files; saves: $SAVES x $SAVE_MB MiB, target at most 10 MiB sent for 100;"
echo " renames: $RENAMES; creates, unlinks: $CREATE_FILES files; rsync: /usr/share/doc, $doc_files files, $doc_links symlinks, $doc_mb MiB;"
echo " venv: /usr/bin/python3 -m venv with pip; $(kilo "$BIG_DIR_FILES") rows: $BIG_DIR_FILES empty files in one folder;"
echo " @${LATENCY_MS}ms rows: quorvel only, through a second quorvel-server started with --latency-ms $LATENCY_MS;"
echo " fsync @${LATENCY_MS}ms: the median of $LAT_FSYNC_FILES fsyncs of a 4 KiB file;"
echo " the targets of creates and unlinks are for 10k files, those of the 50k rows for 50k)"
if [[ " $ROWS " == *" rsync "* ]]; then
  printf 'rsync flags:'
  for s in "${ran[@]}"; do printf ' %s %s;' "$s" "${RSYNC[$s]:-?}"; done
  echo " (-AX only where the probe's xattr and access list could be copied)"
fi
for s in "${ran[@]}"; do
  for r in "${rows[@]}"; do
    [ -z "${FAIL[$s,$r]+x}" ] || echo "$s: ${LABEL[$r]} failed: ${FAIL[$s,$r]}"
  done
done
[ -z "${export_differs:-}" ] || { note "the quorvel export differed from tmpfs"; exit 1; }
