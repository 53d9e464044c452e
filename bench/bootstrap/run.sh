#!/usr/bin/env bash
# The first mount of large Drives: for each size in FILES, the stand-in seeds
# a folder of that many small files, a fresh container mounts the Drive (the
# mount helper returns once the daemon has bootstrapped the replica from the
# service's snapshot and pulled the feed after it), and the run prints
#   - the mount's time and the bootstrap's own time (its "Drive metadata
#     bootstrap completed" diagnostic in the replica);
#   - the daemon's peak RSS (VmHWM) over the mount;
#   - the daemon's RSS and anonymous RSS (RssAnon) SETTLE_SECONDS after it,
#     what the mounted Drive keeps;
#   - the replica file's size.
#
#   bench/bootstrap/run.sh                           100,000 and 1,000,000 files
#   FILES="2000 400000" bench/bootstrap/run.sh
#   SETTLE_SECONDS=30 BUILD=build-rel TIMEOUT=3600 bench/bootstrap/run.sh
#
# Needs root (FUSE). Not a test: prints figures, asserts only that every
# seeded file reached the replica.
set -euo pipefail

FILES=${FILES:-100000 1000000}
SETTLE_SECONDS=${SETTLE_SECONDS:-10}
TIMEOUT=${TIMEOUT:-3600}
BUILD=${BUILD:-build}

. "$(dirname "$0")/../../scripts/standin.sh"
standin_under_deadline "$TIMEOUT" "$0" "$@"
cd "$(dirname "$0")/../.."
for n in $FILES "$SETTLE_SECONDS"; do
  case "$n" in '' | *[!0-9]*) echo "FILES and SETTLE_SECONDS must be whole numbers" >&2; exit 2 ;; esac
done
[ "$(id -u)" = 0 ] || { echo "run as root: mounting needs it" >&2; exit 2; }

standin_bench_setup "$BUILD" bootstrap
group=$(sed -n 's/.*"TWAppGroupIdentifier": *"\([^"]*\)".*/\1/p' resources/Info.json)
now() { date +%s.%N; }
status_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status" 2>/dev/null || echo '?'; }
mib() { awk -v k="$1" 'BEGIN { if (k == "?") print "?"; else printf "%.1f", k / 1024 }'; }

# One mount after another, each with a stand-in, a container and a daemon of
# its own; the last one's are cleaned up by the exit trap.
unmount_drive() {
  fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt"
  for _ in $(seq 1 100); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$daemon_pid" 2>/dev/null || true
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  daemon_pid=""; service_pid=""; fuse_connection=""
  rm -rf "$work/data" "$work/service.out" "$work/service.log"
}

rows=()
for files in $FILES; do
  standin_start "$service_bin" "$work" seeded_folder --seed-files "$files"
  standin_configure "$work" "$mnt"
  replica="$XDG_DATA_HOME/$group/replica.sqlite"
  start=$(now)
  "$mount_bin" "$descriptor" "$mnt"
  mount_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  fuse_connection=$(stat -c %d "$mnt")
  standin_find_daemon
  [ -n "$daemon_pid" ] || { echo "daemon not found" >&2; exit 1; }
  peak_kib=$(status_kib "$daemon_pid" VmHWM)
  sleep "$SETTLE_SECONDS"
  rss_kib=$(status_kib "$daemon_pid" VmRSS)
  anon_kib=$(status_kib "$daemon_pid" RssAnon)
  # The Drive's own files: the seeded ones, the seeded folder and the sample's.
  live=$(sqlite3 "file:$replica?mode=ro" "SELECT COUNT(*) FROM node WHERE deleted = 0 AND kind = 'file'")
  [ "$live" -ge "$files" ] || { echo "the replica holds $live files of $files" >&2; exit 1; }
  bootstrap_ms=$(sqlite3 "file:$replica?mode=ro" \
    "SELECT json_extract(CAST(fields AS TEXT), '\$.durationMilliseconds') FROM diagnostic
     WHERE message = 'Drive metadata bootstrap completed' ORDER BY timestamp DESC LIMIT 1")
  replica_kib=$(($(stat -c %s "$replica") / 1024))
  rows+=("$(printf '  %10d  %9s  %11s  %10s  %10s  %10s  %10s' "$files" "$mount_seconds" \
    "$(awk -v m="$bootstrap_ms" 'BEGIN { printf "%.1f", m / 1000 }')" \
    "$(mib "$peak_kib")" "$(mib "$rss_kib")" "$(mib "$anon_kib")" "$(mib "$replica_kib")")")
  echo "${rows[-1]}"
  unmount_drive
done

printf '\nFirst mount of a Drive of FILES files (daemon; seconds and MiB)\n'
printf '  %10s  %9s  %11s  %10s  %10s  %10s  %10s\n' files mount bootstrap "peak RSS" \
  "RSS after" "anon after" replica
printf '%s\n' "${rows[@]}"
echo "  (after: $SETTLE_SECONDS s after the mount returned; replica: the SQLite file, without its WAL)"
