#!/usr/bin/env bash
# Sequential write of one large file through a mounted Drive (dd bs=1M, each
# 1 MiB request made durable before it is acknowledged), against the same
# write to the local disk with a sync per write (dd bs=1M oflag=dsync), in
# the same run. Then an overwrite of the written file in place.
#
#   bench/mountwrite/run.sh                 1 GiB
#   MIB=256 bench/mountwrite/run.sh         a smaller file
#   BUILD=build-rel TIMEOUT=600 bench/mountwrite/run.sh
#   STRACE=1 bench/mountwrite/run.sh        also counts the daemon's system
#                                           calls during the mount write
#
# Needs root (FUSE). Not a test: prints figures, asserts nothing about speed.
set -euo pipefail

MIB=${MIB:-1024}
TIMEOUT=${TIMEOUT:-1200}
BUILD=${BUILD:-build}

. "$(dirname "$0")/../../scripts/standin.sh"
standin_under_deadline "$TIMEOUT" "$0" "$@"
cd "$(dirname "$0")/../.."
case "$MIB" in '' | *[!0-9]* | 0) echo "MIB must be a positive whole number" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "run as root: mounting needs it" >&2; exit 2; }

# The work folder is on the real disk, not a tmpfs: the container's staging
# folder is there too.
standin_bench_setup "$BUILD" mountwrite
strace_pid=""
trap '[ -n "$strace_pid" ] && kill "$strace_pid" 2>/dev/null; standin_cleanup "$mnt" "$work"' EXIT

bytes=$((MIB * 1024 * 1024))
now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }

# timed_write <file> [dd flags...]: writes MIB MiB of zeros in 1 MiB requests
# and prints "<seconds>"; fails on a short write.
timed_write() {
  local file=$1 start end copied
  shift
  start=$(now)
  copied=$(dd if=/dev/zero of="$file" bs=1M count="$MIB" "$@" 2>&1 |
           sed -n 's/^\([0-9]*\) bytes.*/\1/p')
  end=$(now)
  [ "$copied" = "$bytes" ] || { echo "wrote $copied bytes of $bytes to $file" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

standin_start "$service_bin" "$work" base_url
standin_configure "$work" "$mnt"
"$mount_bin" "$descriptor" "$mnt"
standin_find_daemon
echo "daemon pid: ${daemon_pid:-not found}"

# The local disk first, on the same file system as the staging folder.
local_seconds=$(timed_write "$work/local.bin" oflag=dsync)
local_over_seconds=$(timed_write "$work/local.bin" oflag=dsync conv=notrunc)
rm -f "$work/local.bin"

if [ -n "${STRACE:-}" ] && [ -n "$daemon_pid" ]; then
  strace -f -c -o "$work/strace.txt" -p "$daemon_pid" 2>/dev/null &
  strace_pid=$!
  sleep 1
fi
mount_seconds=$(timed_write "$mnt/large.bin")
if [ -n "$strace_pid" ]; then
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true; strace_pid=""
  echo "daemon system calls during the mount write (strace -c):"
  grep -E 'calls|openat|fdatasync|fsync|fcntl|pwrite64|pread64|total' "$work/strace.txt" || true
fi
mount_over_seconds=$(timed_write "$mnt/large.bin" conv=notrunc)

printf '\nSequential write of %d MiB (%d bytes) in 1 MiB requests, MB = 10^6 bytes\n' "$MIB" "$bytes"
printf '  %-36s %8s s  %9s MB/s\n' \
  "local disk, dd oflag=dsync" "$local_seconds" "$(mbps "$bytes" "$local_seconds")" \
  "mount, new file" "$mount_seconds" "$(mbps "$bytes" "$mount_seconds")" \
  "local disk, overwrite, oflag=dsync" "$local_over_seconds" "$(mbps "$bytes" "$local_over_seconds")" \
  "mount, overwrite in place" "$mount_over_seconds" "$(mbps "$bytes" "$mount_over_seconds")"
awk -v m="$mount_seconds" -v l="$local_seconds" -v mo="$mount_over_seconds" -v lo="$local_over_seconds" 'BEGIN {
  printf "  mount / local (new file)             = %.2f x the time\n", m / l
  printf "  mount / local (overwrite)            = %.2f x the time\n", mo / lo
}'
