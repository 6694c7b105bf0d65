# Shared by the benchmark scripts (sourced, not run): installs rclone when
# asked (BENCH_INSTALL=1), makes the scratch folder $work named after
# $1, and on exit unmounts everything in $mounts, stops every process in
# $pids and removes $work.
if ! command -v rclone >/dev/null && [ "${BENCH_INSTALL:-0}" = 1 ]; then
  apt-get install -y -qq rclone >/dev/null
fi

work=$(mktemp -d "/tmp/$1-XXXXXX")
pids=()
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT
