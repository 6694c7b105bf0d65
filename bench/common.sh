# Shared by the benchmark scripts (sourced, not run): installs the peers'
# Debian packages when asked (BENCH_INSTALL=1: rclone, sshfs with
# openssh-server for a private sshd, rsync, and python3-venv when the
# system's python3 cannot make a venv with pip), makes the scratch folder
# $work named after $1, and on exit unmounts everything in $mounts, stops
# every process in $pids and removes $work.
if [ "${BENCH_INSTALL:-0}" = 1 ]; then
  need=()
  command -v rclone >/dev/null || need+=(rclone)
  command -v sshfs >/dev/null || need+=(sshfs)
  [ -x /usr/sbin/sshd ] || need+=(openssh-server)
  command -v rsync >/dev/null || need+=(rsync)
  /usr/bin/python3 -c 'import ensurepip, venv' 2>/dev/null || need+=(python3-venv)
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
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
