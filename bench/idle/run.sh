#!/usr/bin/env bash
# What a mounted Drive costs while nobody uses it, and how long the first
# byte of a cold read takes. The daemon's CPU time (user + system, from
# /proc/<pid>/stat) is sampled over a quiet minute after the mount settled;
# then 4 KiB of a large file at an offset whose block is not cached are read
# through the mount (the first round also looks up the file's signed URL),
# against 4 KiB of the same file fetched with curl straight from the local
# stand-in of the service (a fresh TLS connection each time; the page cache is
# dropped before each of the two, so both find the service's file cold). Each
# first-byte figure is the median of ROUNDS runs, each at a new block.
#
#   bench/idle/run.sh                       60 s idle window, 7 rounds
#   IDLE_SECONDS=20 ROUNDS=3 bench/idle/run.sh
#   BUILD=build-rel bench/idle/run.sh
#
# Needs root (FUSE, dropping the page cache). Not a test: prints figures,
# asserts nothing about speed.
set -euo pipefail

IDLE_SECONDS=${IDLE_SECONDS:-60}
ROUNDS=${ROUNDS:-7}
TIMEOUT=${TIMEOUT:-600}
BUILD=${BUILD:-build}

. "$(dirname "$0")/../../scripts/standin.sh"
standin_under_deadline "$TIMEOUT" "$0" "$@"
cd "$(dirname "$0")/../.."
[ "$(id -u)" = 0 ] || { echo "run as root: mounting and dropping the page cache need it" >&2; exit 2; }

standin_bench_setup "$BUILD" idle

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The stand-in with a large file: each round reads a block of its own.
standin_start "$service_bin" "$work" large_file_url --large-file-mib "$((ROUNDS * 8))"
large_path=$(standin_value "$work" large_file_path); large_url=$(standin_value "$work" large_file_url)
standin_configure "$work" "$mnt"
"$mount_bin" "$descriptor" "$mnt"
standin_find_daemon
[ -n "$daemon_pid" ] || { echo "daemon not found" >&2; exit 1; }
echo "daemon pid: $daemon_pid"

# 1. Idle: let the mount settle, then count the daemon's CPU time.
sleep 5
before=$(cpu_ticks "$daemon_pid")
sleep "$IDLE_SECONDS"
after=$(cpu_ticks "$daemon_pid")
idle_per_minute=$(awk -v t=$((after - before)) -v hz="$ticks" -v s="$IDLE_SECONDS" \
  'BEGIN { printf "%.3f", t / hz * 60 / s }')

# 2. First byte of a cold read: 4 KiB at offset 0 of a file never read.
mount_times=()
curl_times=()
for round in $(seq 0 $((ROUNDS - 1))); do
  sync; echo 3 > /proc/sys/vm/drop_caches
  # Timed inside the reading process, as curl times itself: the start-up of
  # a program whose pages were just dropped is not the mount's.
  mount_times+=("$(python3 -c '
import os, sys, time
start = time.monotonic()
fd = os.open(sys.argv[1], os.O_RDONLY)
data = os.pread(fd, 4096, int(sys.argv[2]))
elapsed = time.monotonic() - start
os.close(fd)
assert len(data) == 4096
print("%.4f" % elapsed)' "$mnt/$large_path" $((round * 8 * 1048576)))")
  first=$(((round * 8 + 4) * 1048576))
  # The service's file as cold for curl as it was for the mount: the mount's
  # fetch of its own block must not leave curl's range in the page cache.
  sync; echo 3 > /proc/sys/vm/drop_caches
  curl_times+=("$(curl -sS --fail --cacert "$ca_file" -r "$first-$((first + 4095))" -o /dev/null \
    -w '%{time_starttransfer}' "$large_url")")
done
mount_first=$(printf '%s\n' "${mount_times[@]}" | median)
curl_first=$(printf '%s\n' "${curl_times[@]}" | median)

printf '\nIdle mounted Drive (%d s window)\n' "$IDLE_SECONDS"
printf '  %-40s %8s CPU-s per minute\n' "daemon" "$idle_per_minute"
printf '\nFirst byte of a cold 4 KiB read (median of %d)\n' "$ROUNDS"
printf '  %-40s %8s s\n' "through the mount (open + read)" "$mount_first" \
  "curl range request (new TLS connection)" "$curl_first"
awk -v m="$mount_first" -v c="$curl_first" 'BEGIN { printf "  mount / curl = %.2f\n", m / c }'
