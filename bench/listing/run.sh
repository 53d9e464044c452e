#!/usr/bin/env bash
# Listing, creating and walking many files through a mounted Drive, against
# the same trees on the local disk in the same run:
#   - `ls -l` of a folder of FILES files that come from the service (the
#     stand-in seeds them), the first listing after the mount and again;
#   - creating CREATE_FILES (default FILES) empty files in a new folder
#     through the mount, by one creator and by 8 at once (in that folder,
#     and each in a folder of its own), against the local
#     disk plain (one sync at the end) and durable (each file and then its
#     folder synchronized before the next create: the floor for a create
#     that must survive a power cut once it returned, as a mount's does);
#   - `find` over a tree of TREE_FILES files in TREE_FOLDERS folders from the
#     service, cold (dentry, inode and page caches dropped) and warm.
#
#   bench/listing/run.sh
#   FILES=2000 TREE_FOLDERS=50 TREE_FILES=500 bench/listing/run.sh
#   CREATE_FILES=2000 bench/listing/run.sh
#   BUILD=build-rel TIMEOUT=1800 bench/listing/run.sh
#   TRACE=1 bench/listing/run.sh   also counts the FUSE requests of each
#                                  timed step and of the mount's creates,
#                                  and their mean time from the
#                                  kernel's send to the daemon's reply
#                                  (needs perf and the fuse tracepoints)
#
# Needs root (drop_caches, FUSE). Not a test: prints figures, asserts only
# that every listing saw every file.
set -euo pipefail

FILES=${FILES:-10000}
CREATE_FILES=${CREATE_FILES:-$FILES}
TREE_FOLDERS=${TREE_FOLDERS:-200}
TREE_FILES=${TREE_FILES:-2000}
TIMEOUT=${TIMEOUT:-1800}
BUILD=${BUILD:-build}

. "$(dirname "$0")/../../scripts/standin.sh"
standin_under_deadline "$TIMEOUT" "$0" "$@"
cd "$(dirname "$0")/../.."
for n in "$FILES" "$CREATE_FILES" "$TREE_FOLDERS" "$TREE_FILES"; do
  case "$n" in '' | *[!0-9]* | 0) echo "FILES, CREATE_FILES, TREE_FOLDERS and TREE_FILES must be positive whole numbers" >&2; exit 2 ;; esac
done
[ "$(id -u)" = 0 ] || { echo "run as root: dropping the caches and mounting need it" >&2; exit 2; }

standin_bench_setup "$BUILD" listing
local_root="$work/local"

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# timed <expected line count> <command...>: runs the command with its output
# counted, prints "<seconds>"; fails when the count is not the expected one.
# With TRACE=1 the FUSE requests of the timed run go to $work/trace-<n>.txt
# (the tracer starts before the clock and stops after it; numbered by the
# files already there, since each call runs in a subshell of its own).
timed() {
  local expected=$1 start end lines
  shift
  trace_start
  start=$(now)
  lines=$("$@" | wc -l)
  end=$(now)
  trace_stop "$*"
  [ "$lines" = "$expected" ] || { echo "$* printed $lines lines, expected $expected" >&2; exit 1; }
  elapsed "$start" "$end"
}

# trace_start, then trace_stop <label>: with TRACE=1, the FUSE requests in
# between go to the next $work/trace-<n>.txt (the tracer starts a second
# before and stops after; numbered by the files already there, since each
# call runs in a subshell of its own). Without TRACE=1 both do nothing.
tracer=""
trace_start() {
  [ "${TRACE:-0}" = 1 ] || return 0
  perf record -q -e fuse:fuse_request_send -e fuse:fuse_request_end -a \
    -o "$work/trace.data" > /dev/null 2>&1 &
  tracer=$!
  sleep 1
}
trace_stop() {
  [ -n "$tracer" ] || return 0
  local traces
  traces=$(find "$work" -maxdepth 1 -name 'trace-*.txt' | wc -l)
  traces=$(printf '%02d' $((traces + 1)))
  kill -INT "$tracer"
  wait "$tracer" || true
  tracer=""
  fuse_requests "$work/trace.data" "$1" > "$work/trace-$traces.txt"
}

# fuse_requests <perf data> <label>: per request kind, how many and their
# mean time from the kernel's send to the daemon's reply.
fuse_requests() {
  echo "  $2:"
  perf script -i "$1" 2>/dev/null | awk -v conn="${fuse_connection:-}" '
    { for (i = 1; i <= NF; i++) if ($i == "connection" && $(i + 1) != conn) next }
    /fuse_request_send/ { for (i = 1; i <= NF; i++) { if ($i == "req") r = $(i + 1); if ($i == "opcode") o = $(i + 2) }
                          t = $4; sub(":", "", t); sent[r] = t; kind[r] = o }
    /fuse_request_end/  { for (i = 1; i <= NF; i++) if ($i == "req") r = $(i + 1)
                          t = $4; sub(":", "", t)
                          if (r in sent) { n[kind[r]]++; us[kind[r]] += (t - sent[r]) * 1e6 } }
    END { for (o in n) printf "    %-22s %7d  mean %7.0f us\n", o, n[o], us[o] / n[o] }'
}

# create_files <folder> <creators> [--durable]: CREATE_FILES empty files,
# one open-create-close each, shared between the creators; prints seconds.
create_files() {
  mkdir "$1"
  python3 bench/listing/create_files.py "$1" "$CREATE_FILES" "$2" "${@:3}"
}

# The local twins of the seeded trees, under the names the stand-in uses.
# (printf -v, not $(...): a subshell per file takes minutes on a busy machine.)
make_local_tree() {
  local i folder name
  mkdir -p "$local_root/Seeded" "$local_root/Tree"
  for ((i = 1; i <= FILES; i++)); do
    printf -v name 'file-%05d.txt' "$i"
    printf 'seeded by the stand-in\n' > "$local_root/Seeded/$name"
  done
  for ((i = 1; i <= TREE_FOLDERS; i++)); do
    printf -v folder 'folder-%03d' "$i"
    mkdir "$local_root/Tree/$folder"
  done
  for ((i = 1; i <= TREE_FILES; i++)); do
    printf -v folder 'folder-%03d' $(((i - 1) % TREE_FOLDERS + 1))
    printf -v name 'file-%05d.txt' "$i"
    printf 'seeded by the stand-in\n' > "$local_root/Tree/$folder/$name"
  done
}

# 1. The stand-in with the seeded folder and tree; the local twins.
standin_start "$service_bin" "$work" seeded_tree \
  --seed-files "$FILES" --seed-tree "${TREE_FOLDERS}x${TREE_FILES}"
make_local_tree

# 2. Mount with a fresh container, as scripts/mount-demo.sh does (the mount
#    bootstraps the replica from the service's snapshot).
standin_configure "$work" "$mnt"
mount_start=$(now)
"$mount_bin" "$descriptor" "$mnt"
mount_seconds=$(elapsed "$mount_start" "$(now)")
fuse_connection=$(stat -c %d "$mnt")
standin_find_daemon
echo "daemon pid: ${daemon_pid:-not found}; mount (with the first catch-up): $mount_seconds s"

# 3. ls -l of the seeded folder: the first listing after the mount, again,
#    and the local twin read warm the same way (ls -l prints a total line).
ls_first=$(timed $((FILES + 1)) ls -l "$mnt/Seeded")
ls_again=$(timed $((FILES + 1)) ls -l "$mnt/Seeded")
ls -l "$local_root/Seeded" > /dev/null
ls_local=$(timed $((FILES + 1)) ls -l "$local_root/Seeded")
drop_caches
ls_local_cold=$(timed $((FILES + 1)) ls -l "$local_root/Seeded")

# 4. find over the seeded tree, cold then warm, before the creates: their
#    uploads would keep the Drive busy for minutes, and a walk of a Drive at
#    rest is what this measures.
drop_caches
find_cold=$(timed "$TREE_FILES" find "$mnt/Tree" -type f)
find_warm=$(timed "$TREE_FILES" find "$mnt/Tree" -type f)
drop_caches
find_local_cold=$(timed "$TREE_FILES" find "$local_root/Tree" -type f)
find_local_warm=$(timed "$TREE_FILES" find "$local_root/Tree" -type f)

# 5. Creating files in new folders, by one creator and by 8 at once: the
#    mount, the local disk plain (synced once at the end) and durable.
load_at_creates=$(cut -d' ' -f1-3 /proc/loadavg)
# The third run: 8 creators, each in a folder of its own ("e" for each).
for run in 1 8 8e; do
  creators=${run%e}; spread=()
  [ "$run" = 8e ] && spread=(--folder-each)
  trace_start
  mount_seconds=$(create_files "$mnt/Created-$run" "$creators" "${spread[@]}")
  trace_stop "creating $CREATE_FILES files by $creators creator(s) ${spread[*]}"
  start=$(now); create_files "$local_root/Created-$run" "$creators" "${spread[@]}" > /dev/null
  sync -f "$local_root/Created-$run"; plain_seconds=$(elapsed "$start" "$(now)")
  durable_seconds=$(create_files "$local_root/Durable-$run" "$creators" --durable "${spread[@]}")
  created=$(find "$mnt/Created-$run" -type f | wc -l)
  [ "$created" = "$CREATE_FILES" ] || { echo "the mount shows $created created files of $CREATE_FILES" >&2; exit 1; }
  printf -v "create_mount_${run}" '%s' "$mount_seconds"
  printf -v "create_local_${run}" '%s' "$plain_seconds"
  printf -v "create_durable_${run}" '%s' "$durable_seconds"
done

printf '\nListing %d files, walking %d files in %d folders (seconds)\n' \
  "$FILES" "$TREE_FILES" "$TREE_FOLDERS"
printf '  %-34s %9s  %9s  %7s\n' "" "mount" "local" "ratio"
row() { awk -v l="$1" -v m="$2" -v d="$3" 'BEGIN { printf "  %-34s %9.3f  %9.3f  %7.2f\n", l, m, d, (d > 0 ? m / d : 0) }'; }
row "ls -l, first after the mount" "$ls_first" "$ls_local_cold"
row "ls -l, again" "$ls_again" "$ls_local"
row "find, cold" "$find_cold" "$find_local_cold"
row "find, warm" "$find_warm" "$find_local_warm"
echo "  (ls -l first: local disk read with its caches dropped; again: warm)"

printf '\nCreating %d empty files in new folders (seconds; load %s)\n' "$CREATE_FILES" "$load_at_creates"
printf '  %-22s %9s  %9s  %9s  %7s  %9s  %9s\n' "" "mount" "local" "durable" "/local" "/durable" "ms/create"
create_row() {
  awk -v l="$1" -v m="$2" -v p="$3" -v d="$4" -v n="$CREATE_FILES" 'BEGIN {
    printf "  %-22s %9.3f  %9.3f  %9.3f  %7.1f  %9.2f  %9.2f\n", l, m, p, d,
      (p > 0 ? m / p : 0), (d > 0 ? m / d : 0), m * 1000 / n }'
}
create_row "1 creator" "$create_mount_1" "$create_local_1" "$create_durable_1"
create_row "8 creators at once" "$create_mount_8" "$create_local_8" "$create_durable_8"
create_row "8, a folder each" "$create_mount_8e" "$create_local_8e" "$create_durable_8e"
echo "  (local: synced once at the end; durable: each file, then its folder, synchronized"
echo "   before the next create; ms/create: the mount's time per file)"
if [ "${TRACE:-0}" = 1 ]; then
  echo
  echo "FUSE requests of each timed step (mount and local runs alike; local ones show none)"
  cat "$work"/trace-*.txt
fi
