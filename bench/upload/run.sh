#!/usr/bin/env bash
# A large file written through a mounted Drive, timed from the writer's close
# until the daemon has committed its upload (the replica's queue is empty
# again), against one curl multipart upload of the same bytes to the same
# stand-in in the same run (bench/upload/curl_multipart.sh); and the daemon's
# peak RSS (VmHWM) over the upload.
#
#   bench/upload/run.sh                  1 GiB
#   MIB=256 bench/upload/run.sh          a smaller file
#   BUILD=build-rel TIMEOUT=900 PART_MIB=16 JOBS=4 bench/upload/run.sh
#                                        (PART_MIB and JOBS shape the curl run)
#
# The span through the mount holds what a user waits for after closing the
# file: the 1 s a new file waits before it is sent (the run loop wakes when
# it ends), the parts, the checksum, the completion and the local commit.
#
# Needs root (FUSE). Not a test: prints figures, asserts only that both
# uploads arrived.
set -euo pipefail

MIB=${MIB:-1024}
TIMEOUT=${TIMEOUT:-1200}
BUILD=${BUILD:-build}

. "$(dirname "$0")/../../scripts/standin.sh"
standin_under_deadline "$TIMEOUT" "$0" "$@"
cd "$(dirname "$0")/../.."
case "$MIB" in '' | *[!0-9]* | 0) echo "MIB must be a positive whole number" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "run as root: mounting needs it" >&2; exit 2; }

standin_bench_setup "$BUILD" upload
cmake --build "$BUILD" -j3 --target crc64nvme_file >/dev/null
bytes=$((MIB * 1024 * 1024))
now() { date +%s.%N; }

standin_start "$service_bin" "$work" drive_id
standin_configure "$work" "$mnt"
"$mount_bin" "$descriptor" "$mnt"
standin_find_daemon
echo "daemon pid: ${daemon_pid:-not found}"
group=$(sed -n 's/.*"TWAppGroupIdentifier": *"\([^"]*\)".*/\1/p' resources/Info.json)
replica="$XDG_DATA_HOME/$group/replica.sqlite"

# The bytes, on the local disk first so both uploads send the same ones.
head -c "$bytes" /dev/urandom > "$work/source.bin"
sync

# Prints the time at which the replica's queue is first seen empty, polling
# every 5 ms from one process: a poll that started a new interpreter each
# time added up to a tenth of a second to the span it measured. Fails when
# the daemon dies meanwhile.
committed_at() {
  python3 -c 'import os, sqlite3, sys, time
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
pid = int(sys.argv[2])
while db.execute("SELECT COUNT(*) FROM pending_operation").fetchone()[0] != 0:
    os.kill(pid, 0)
    time.sleep(0.005)
print("%.6f" % time.time())' "$replica" "$daemon_pid" || { echo "the daemon died" >&2; exit 1; }
}

# 1. Through the mount: dd closes the file when it exits.
dd if="$work/source.bin" of="$mnt/upload.bin" bs=1M status=none
closed=$(now)
committed=$(committed_at)
mount_seconds=$(awk -v a="$closed" -v b="$committed" 'BEGIN { printf "%.3f", b - a }')
peak_rss_kib=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$daemon_pid/status" 2>/dev/null || echo '?')
[ "$(stat -c %s "$mnt/upload.bin")" = "$bytes" ] || { echo "the mounted file has the wrong size" >&2; exit 1; }

# 2. The baseline: the same bytes with curl alone, to the same stand-in.
curl_out=$(STANDIN="$work" BUILD="$BUILD" bench/upload/curl_multipart.sh "$work/source.bin")
curl_seconds=$(printf '%s\n' "$curl_out" | sed -n 's/^seconds=//p')
curl_parts=$(printf '%s\n' "$curl_out" | sed -n 's/^parts=//p')

printf '\nUpload of %d MiB\n' "$MIB"
printf '  %-44s %8s s\n' "through the mount, close to committed" "$mount_seconds" \
  "curl multipart ($curl_parts parts), create to complete" "$curl_seconds"
awk -v m="$mount_seconds" -v c="$curl_seconds" 'BEGIN {
  printf "  mount / curl = %.2f; goal: mount <= 1.5 x curl + 1 s = %.2f s (%s)\n",
    m / c, 1.5 * c + 1, (m <= 1.5 * c + 1 ? "met" : "missed") }'
printf '  daemon peak RSS: %s KiB (goal < 102400 KiB)\n' "$peak_rss_kib"
