#!/usr/bin/env bash
# Sequential read of one large file through a mounted Drive, against the
# limits of this machine: the same bytes fetched straight from the local
# stand-in of the service with one curl, and a file of the same size read from
# the local disk. Reads through the mount run cold (fresh block cache) and warm
# (blocks on disk) with the kernel's page cache dropped before each, so each
# read reaches the daemon or the disk; then hot, read again with the page
# cache the kernel kept across opens, against the local file read hot. It
# also prints how the kernel holds each of the two files in its page cache
# (bench/mountread/folios.py): in large folios, or a 4 KiB page at a time.
#
#   bench/mountread/run.sh                 1 GiB
#   MIB=256 bench/mountread/run.sh         a smaller file
#   BUILD=build-rel TIMEOUT=600 bench/mountread/run.sh
#   READ_AHEAD_KB=1024 bench/mountread/run.sh   overrides the mount's kernel
#                                               read-ahead the daemon set
#   SCAN_FILES=100000 bench/mountread/run.sh    block files seeded for the
#                                               eviction scan (0: none)
#   FIO_SECONDS=20 bench/mountread/run.sh       random 4 KiB reads (needs fio)
#   PERF_WARM=/tmp/warm.data bench/mountread/run.sh
#                                               records the daemon with perf
#                                               (call graphs) over the warm
#                                               read only
#   PERF_HOT=/tmp/hot.data bench/mountread/run.sh
#                                               records the reader of the hot
#                                               read through the mount (and of
#                                               the local one, .local)
#   STREAM_GIB=10 bench/mountread/run.sh        only a cold read of a file of
#                                               that many GiB (the stand-in
#                                               computes its bytes), the
#                                               daemon's peak RSS meanwhile and
#                                               the blocks folder's size, the
#                                               largest sampled during the read
#                                               and after it
#   CACHE_LIMIT_BYTES=536870912 STREAM_GIB=4 bench/mountread/run.sh
#                                               the same under a cache limit
#                                               below the smallest the settings
#                                               allow (a test-only key of the
#                                               bundle information)
#
# Also measured: a cold read while an eviction scan walks SCAN_FILES old
# (sparse, 1 MiB each, so over the 20 GB limit) block files of another Drive
# and removes most of them; random 4 KiB cold reads with fio (psync), their
# IOPS, p99 latency and bytes fetched from the service (the bytes of block
# files written) per byte read; and the daemon's peak RSS over the whole run
# (the stand-in computes the large file's bytes from their offsets, so it
# holds none of them).
#
# Needs root (drop_caches, FUSE). Not a test: prints figures, asserts nothing
# about speed.
set -euo pipefail

MIB=${MIB:-1024}
SCAN_FILES=${SCAN_FILES:-100000}
STREAM_GIB=${STREAM_GIB:-0}
case "$STREAM_GIB" in '' | *[!0-9]*) echo "STREAM_GIB must be a whole number" >&2; exit 2 ;; esac
if [ "$STREAM_GIB" -gt 0 ]; then MIB=$((STREAM_GIB * 1024)); SCAN_FILES=0; fi
FIO_SECONDS=${FIO_SECONDS:-20}
TIMEOUT=${TIMEOUT:-1200}
BUILD=${BUILD:-build}

. "$(dirname "$0")/../../scripts/standin.sh"
standin_under_deadline "$TIMEOUT" "$0" "$@"
cd "$(dirname "$0")/../.."
case "$MIB" in '' | *[!0-9]* | 0) echo "MIB must be a positive whole number" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "run as root: dropping the page cache and mounting need it" >&2; exit 2; }

standin_bench_setup "$BUILD" mountread

bytes=$((MIB * 1024 * 1024))
drop_page_cache() { sync; echo 3 > /proc/sys/vm/drop_caches; }
now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }

# Reads a file with dd bs=1M and prints "<seconds>"; fails on a short read.
timed_dd() {
  local start end copied
  start=$(now)
  copied=$(dd if="$1" of=/dev/null bs=1M 2>&1 | sed -n 's/^\([0-9]*\) bytes.*/\1/p')
  end=$(now)
  [ "$copied" = "$bytes" ] || { echo "read $copied bytes of $bytes from $1" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# 1. The stand-in, with the large file seeded.
standin_start "$service_bin" "$work" large_file_url --large-file-mib "$MIB"
large_path=$(standin_value "$work" large_file_path); large_url=$(standin_value "$work" large_file_url)

# 2. The physical limit: the same bytes in one HTTPS request over loopback
# (not for the long stream, which measures the daemon's memory).
curl_out="0 1"
[ "$STREAM_GIB" -gt 0 ] || drop_page_cache
[ "$STREAM_GIB" -gt 0 ] || curl_out=$(curl -sS --fail --cacert "$ca_file" -o /dev/null -w '%{size_download} %{time_total}' "$large_url")
curl_bytes=${curl_out% *}; curl_seconds=${curl_out#* }
[ "$STREAM_GIB" -gt 0 ] || [ "$curl_bytes" = "$bytes" ] || { echo "curl got $curl_bytes bytes of $bytes" >&2; exit 1; }

# 3. Mount with a fresh container and block cache, as scripts/mount-demo.sh does;
# the blocks folder already holds SCAN_FILES old blocks of another Drive.
standin_configure "$work" "$mnt"
if [ -n "${CACHE_LIMIT_BYTES:-}" ]; then
  sed -i '$d' "$work/Info.json"
  printf '  ,"TWTestCacheLimitBytes": "%s"\n}\n' "$CACHE_LIMIT_BYTES" >> "$work/Info.json"
fi
export XDG_STATE_HOME="$work/state"
daemon_log="$XDG_STATE_HOME/works.tarn.varnel/extension.log"
container="$XDG_DATA_HOME/$(sed -n 's/.*"TWAppGroupIdentifier": *"\([^"]*\)".*/\1/p' resources/Info.json)"
blocks="$container/blocks"
if [ "$SCAN_FILES" -gt 0 ]; then
  seq 0 $(((SCAN_FILES - 1) / 1000)) | sed "s|^|$blocks/drv_seed/ver_|" | xargs mkdir -p
  seq 0 $((SCAN_FILES - 1)) | awk -v b="$blocks/drv_seed" '{ printf "%s/ver_%d/%d.block\n", b, int($1 / 1000), $1 % 1000 }' > "$work/seed.list"
  xargs -a "$work/seed.list" truncate -s 1M
  xargs -a "$work/seed.list" touch -m -d 2020-01-01
fi
"$mount_bin" "$descriptor" "$mnt"
fuse_connection=$(stat -c %d "$mnt")
if [ -n "${READ_AHEAD_KB:-}" ]; then
  echo "$READ_AHEAD_KB" > "/sys/class/bdi/0:$fuse_connection/read_ahead_kb"
fi
echo "kernel read-ahead: $(cat "/sys/class/bdi/0:$fuse_connection/read_ahead_kb" 2>/dev/null || echo '?') KiB"
standin_find_daemon
echo "daemon pid: ${daemon_pid:-not found}"
target="$mnt/$large_path"
[ -f "$target" ] || { echo "$large_path is not in the mounted Drive" >&2; exit 1; }

# The long stream: one cold read, the daemon's peak RSS (VmHWM) at its end,
# and the blocks folder's size (every file, the temporaries of fetches
# included) sampled every 0.2 s meanwhile, and again 5 s after.
if [ "$STREAM_GIB" -gt 0 ]; then
  folder_bytes() { { du -sb --apparent-size "$blocks" 2>/dev/null || true; } | awk 'NR == 1 { b = $1 } END { printf "%.0f\n", b }'; }
  drop_page_cache
  (
    peak=0
    while [ ! -e "$work/stream.done" ]; do
      now_bytes=$(folder_bytes); now_bytes=${now_bytes:-0}
      [ "$now_bytes" -gt "$peak" ] && peak=$now_bytes && echo "$peak" > "$work/stream.peak"
      sleep 0.2
    done
  ) &
  sampler=$!
  stream_seconds=$(timed_dd "$target")
  touch "$work/stream.done"
  wait "$sampler" || true
  stream_rss_kib=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$daemon_pid/status" 2>/dev/null || echo '?')
  sleep 5
  printf '\nCold stream of %d GiB through the mount: %s s, %s MB/s; daemon peak RSS %s KiB\n' \
    "$STREAM_GIB" "$stream_seconds" "$(mbps "$bytes" "$stream_seconds")" "$stream_rss_kib"
  printf '  blocks folder: limit %s bytes, largest sampled during the read %s, 5 s after %s\n' \
    "${CACHE_LIMIT_BYTES:-from settings}" "$(cat "$work/stream.peak" 2>/dev/null || echo 0)" "$(folder_bytes)"
  exit 0
fi

# 4. Through the mount: cold while the first stored block's scan runs over
# the seeded files; then cold again from an emptied cache (as the host
# empties it), then warm with the page cache dropped again.
drop_page_cache
scan_cold_seconds=$(timed_dd "$target")
scan_line=""
for _ in $(seq 1 600); do
  scan_line=$(grep -m1 -o 'cache_scan_complete files=[0-9]* evicted=[0-9]* remaining_bytes=[0-9]* ms=[0-9]*' "$daemon_log" 2>/dev/null || true)
  [ -n "$scan_line" ] && break
  sleep 0.1
done
rm -rf "$blocks"
drop_page_cache
cold_seconds=$(timed_dd "$target")
rss_after_cold=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$daemon_pid/status" 2>/dev/null || echo '?')
drop_page_cache
profiler_pid=""
if [ -n "${PERF_WARM:-}" ]; then
  perf record -g -F 2000 -p "$daemon_pid" -o "$PERF_WARM" > /dev/null 2>&1 &
  profiler_pid=$!
  sleep 1
fi
warm_seconds=$(timed_dd "$target")
if [ -n "$profiler_pid" ]; then kill -INT "$profiler_pid"; wait "$profiler_pid" || true; fi
hot_seconds=$(timed_dd "$target")
# The daemon's own cost of a warm read: the mount's pages dropped, the block
# files kept in memory, so no read waits on the disk.
dd if="$target" iflag=nocache count=0 status=none
memory_seconds=$(timed_dd "$target")

# The first 4 KiB of the file from an emptied cache, against the same range
# fetched with one curl; both timed from the start of their process, the
# median of five.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
first_mount=$(for _ in 1 2 3 4 5; do
  rm -rf "$blocks"; drop_page_cache
  start=$(now); dd if="$target" of=/dev/null bs=4096 count=1 status=none; end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
done | median)
first_curl=$(for _ in 1 2 3 4 5; do
  start=$(now); curl -sS --fail --cacert "$ca_file" -r 0-4095 -o /dev/null "$large_url"; end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
done | median)

# 5. The local disk: a file of the same size, written, synced, then dropped.
dd if=/dev/urandom of="$work/local.bin" bs=1M count="$MIB" status=none
drop_page_cache
local_seconds=$(timed_dd "$work/local.bin")
local_hot_seconds=$(timed_dd "$work/local.bin")
if [ -n "${PERF_HOT:-}" ]; then
  # The reader's side of both hot reads: what the kernel does per page. The
  # first 4 KiB runs above emptied the mount's page cache: fill it again
  # first, so the profile is of a hot read and not of one from the daemon.
  dd if="$target" of=/dev/null bs=1M status=none
  perf record -g -o "$PERF_HOT" -- dd if="$target" of=/dev/null bs=1M status=none > /dev/null 2>&1
  perf record -g -o "$PERF_HOT.local" -- dd if="$work/local.bin" of=/dev/null bs=1M status=none \
    > /dev/null 2>&1
fi
# How the kernel holds each file in its page cache (the mount's was emptied
# by the first 4 KiB runs, so it is read once more): a hot read handles each
# folio once, and a file held a page per folio costs more per byte.
dd if="$target" of=/dev/null bs=1M status=none
folios_mount=$(python3 bench/mountread/folios.py "$target" 2>&1 || true)
folios_local=$(python3 bench/mountread/folios.py "$work/local.bin" 2>&1 || true)

# 6. Random 4 KiB reads from an emptied cache: what the service sent is
# what the block files of the run hold (nothing is evicted this far under
# the limit).
fio_line="fio not installed"
if command -v fio > /dev/null; then
  rm -rf "$blocks"
  drop_page_cache
  log_lines_before_fio=$(wc -l < "$daemon_log")
  fio --name=random --filename="$target" --rw=randread --bs=4k --ioengine=psync \
      --runtime="$FIO_SECONDS" --time_based --output-format=json > "$work/fio.json"
  fetched=$(du -sb --apparent-size "$blocks" 2>/dev/null | cut -f1)
  # Read-ahead fills log their block count; a block a reader fetched does not.
  fio_runs=$(tail -n +$((log_lines_before_fio + 1)) "$daemon_log" | grep -c 'cache_fill .* blocks=' || true)
  fio_line=$(python3 -c '
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]["read"]
read = job["io_bytes"]
p99 = job["clat_ns"]["percentile"]["99.000000"] / 1e6
print("%.0f IOPS, p99 %.2f ms, %d bytes read, %d fetched, %.1f fetched per byte read, %s read-ahead fills"
      % (job["iops"], p99, read, int(sys.argv[2]), int(sys.argv[2]) / max(read, 1), sys.argv[3]))
' "$work/fio.json" "${fetched:-0}" "${fio_runs:-?}")
fi
peak_rss_kib=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$daemon_pid/status" 2>/dev/null || echo '?')

curl_rate=$(mbps "$bytes" "$curl_seconds")
scan_cold_rate=$(mbps "$bytes" "$scan_cold_seconds")
cold_rate=$(mbps "$bytes" "$cold_seconds")
warm_rate=$(mbps "$bytes" "$warm_seconds")
local_rate=$(mbps "$bytes" "$local_seconds")
hot_rate=$(mbps "$bytes" "$hot_seconds")
memory_rate=$(mbps "$bytes" "$memory_seconds")
local_hot_rate=$(mbps "$bytes" "$local_hot_seconds")
printf '\nSequential read of %d MiB (%d bytes), MB = 10^6 bytes\n' "$MIB" "$bytes"
printf '  %-28s %8s s  %9s MB/s\n' \
  "curl from the stand-in" "$curl_seconds" "$curl_rate" \
  "mount, cold block cache" "$cold_seconds" "$cold_rate" \
  "mount, cold, during a scan" "$scan_cold_seconds" "$scan_cold_rate" \
  "mount, warm block cache" "$warm_seconds" "$warm_rate" \
  "mount, blocks in memory" "$memory_seconds" "$memory_rate" \
  "local disk" "$local_seconds" "$local_rate" \
  "mount, kept page cache" "$hot_seconds" "$hot_rate" \
  "local disk, page cache" "$local_hot_seconds" "$local_hot_rate"
awk -v c="$cold_rate" -v u="$curl_rate" -v w="$warm_rate" -v l="$local_rate" \
    -v h="$hot_rate" -v lh="$local_hot_rate" 'BEGIN {
  printf "  mount-cold / curl                  = %.2f\n", c / u
  printf "  mount-warm / local disk            = %.2f\n", w / l
  printf "  mount-hot / local page cache       = %.2f\n", h / lh
}'
printf '  page cache, mount:      %s\n  page cache, local disk: %s\n' "$folios_mount" "$folios_local"
awk -v m="$first_mount" -v c="$first_curl" 'BEGIN {
  printf "  first 4 KiB, cold: mount %.4f s, curl range %.4f s = %.2f\n", m, c, m / c
}'
printf '  eviction scan of %d seeded files: %s\n' "$SCAN_FILES" "${scan_line:-none logged}"
printf '  random 4 KiB reads, %d s: %s\n' "$FIO_SECONDS" "$fio_line"
printf '  daemon peak RSS: %s KiB after the cold reads, %s KiB over the run\n' "$rss_after_cold" "$peak_rss_kib"
