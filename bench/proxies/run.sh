#!/usr/bin/env bash
# `ls -l` of a proxies folder of VIDEOS ready videos, against `ls -l` of the
# same folder of the Drive itself, in the same run; and how many proxy status
# requests the proxies listing cost (one exchange: a request per 100 videos,
# not one per file).
#
#   bench/proxies/run.sh
#   VIDEOS=2000 bench/proxies/run.sh
#   BUILD=build-rel TIMEOUT=900 bench/proxies/run.sh
#
# Needs root (FUSE). Not a test: prints figures, asserts only that every
# listing saw every video and that the first proxies listing asked in
# requests of 100 videos.
set -euo pipefail

VIDEOS=${VIDEOS:-1000}
TIMEOUT=${TIMEOUT:-900}
BUILD=${BUILD:-build}

. "$(dirname "$0")/../../scripts/standin.sh"
standin_under_deadline "$TIMEOUT" "$0" "$@"
cd "$(dirname "$0")/../.."
case "$VIDEOS" in '' | *[!0-9]* | 0) echo "VIDEOS must be a positive whole number" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "run as root: mounting needs it" >&2; exit 2; }

standin_bench_setup "$BUILD" proxies
proxies_mnt="$work/Varnel/Studio (Proxies)"
proxies_connection=""
# The proxies volume is unmounted before the Drive's own cleanup runs.
trap 'mountpoint -q "$proxies_mnt" 2>/dev/null && fusermount3 -uz "$proxies_mnt"; standin_cleanup "$mnt" "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# timed <expected line count> <command...>: prints the seconds the command
# took; fails when it did not print the expected number of lines.
timed() {
  local expected=$1 start end lines
  shift
  start=$(now)
  lines=$("$@" | wc -l)
  end=$(now)
  [ "$lines" = "$expected" ] || { echo "$* printed $lines lines, expected $expected" >&2; exit 1; }
  elapsed "$start" "$end"
}

# proxy_requests: "<requests> <versions>" the stand-in has answered so far.
proxy_requests() {
  local before
  before=$(grep -c '^proxy_requests=' "$work/service.out" || true)
  kill -USR1 "$service_pid"
  for _ in $(seq 1 100); do
    [ "$(grep -c '^proxy_requests=' "$work/service.out" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  grep '^proxy_requests=' "$work/service.out" | tail -n 1 | sed 's/proxy_requests=\([0-9]*\) versions=\([0-9]*\)/\1 \2/'
}

# 1. The stand-in with VIDEOS ready videos in "Videos".
standin_start "$service_bin" "$work" seeded_proxies --seed-proxies "$VIDEOS"

# 2. The Drive, then its proxies volume, as the host mounts them.
standin_configure "$work" "$mnt"
"$mount_bin" "$descriptor" "$mnt"
fuse_connection=$(stat -c %d "$mnt")
standin_find_daemon
proxies_descriptor="$(dirname "$descriptor")/$drive.proxies.twdrive"
printf '{"driveId":"%s","organizationId":"%s","mountName":"Studio (Proxies)","permission":"edit","kind":"proxies"}' \
  "$drive" "$org" > "$proxies_descriptor"
mkdir -p "$proxies_mnt"
"$mount_bin" "$proxies_descriptor" "$proxies_mnt"
proxies_connection=$(stat -c %d "$proxies_mnt")

# 3. ls -l of the Drive's folder and of its proxies folder, first and again
#    (ls -l prints a total line).
read -r requests_before versions_before <<< "$(proxy_requests)"
drive_first=$(timed $((VIDEOS + 1)) ls -l "$mnt/Videos")
proxies_first=$(timed $((VIDEOS + 1)) ls -l "$proxies_mnt/Videos")
read -r requests_after versions_after <<< "$(proxy_requests)"
drive_again=$(timed $((VIDEOS + 1)) ls -l "$mnt/Videos")
proxies_again=$(timed $((VIDEOS + 1)) ls -l "$proxies_mnt/Videos")
read -r requests_end _ <<< "$(proxy_requests)"

requests=$((requests_after - requests_before))
versions=$((versions_after - versions_before))
expected=$(((VIDEOS + 99) / 100))

printf '\nls -l of a folder of %d ready videos (seconds)\n' "$VIDEOS"
printf '  %-28s %9s  %9s  %7s\n' "" "proxies" "Drive" "ratio"
row() { awk -v l="$1" -v m="$2" -v d="$3" 'BEGIN { printf "  %-28s %9.3f  %9.3f  %7.2f\n", l, m, d, (d > 0 ? m / d : 0) }'; }
row "first after the mount" "$proxies_first" "$drive_first"
row "again" "$proxies_again" "$drive_again"
printf '  proxy status requests of the first proxies listing: %d for %d versions (expected %d)\n' \
  "$requests" "$versions" "$expected"
printf '  proxy status requests of the second: %d\n' "$((requests_end - requests_after))"
[ "$requests" = "$expected" ] && [ "$versions" = "$VIDEOS" ] || {
  echo "the first listing asked $requests requests for $versions versions" >&2
  exit 1
}
