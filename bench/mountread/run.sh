#!/usr/bin/env bash
# Sequential read of one large file through a mounted Drive, against the
# limits of this machine: the same bytes fetched straight from the local
# stand-in of the service with one curl, and a file of the same size read from
# the local disk. Reads through the mount run cold (fresh block cache) and warm
# (blocks on disk) with the kernel's page cache dropped before each, so each
# read reaches the daemon or the disk; then hot, read again with the page
# cache the kernel kept across opens, against the local file read hot.
#
#   bench/mountread/run.sh                 1 GiB
#   MIB=256 bench/mountread/run.sh         a smaller file
#   BUILD=build-rel TIMEOUT=600 bench/mountread/run.sh
#   READ_AHEAD_KB=1024 bench/mountread/run.sh   overrides the mount's kernel
#                                               read-ahead the daemon set
#
# Needs root (drop_caches, FUSE). Not a test: prints figures, asserts nothing
# about speed.
set -euo pipefail

MIB=${MIB:-1024}
TIMEOUT=${TIMEOUT:-1200}
BUILD=${BUILD:-build}

if [ -z "${VARNEL_MOUNTREAD_INNER:-}" ]; then
  # The whole run under one deadline; timeout signals the run's process group,
  # so a read stuck on the mount ends too and the trap below still cleans up.
  VARNEL_MOUNTREAD_INNER=1 exec timeout --kill-after=30 "$TIMEOUT" "$0" "$@"
fi

cd "$(dirname "$0")/../.."
. scripts/standin.sh
case "$MIB" in '' | *[!0-9]* | 0) echo "MIB must be a positive whole number" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "run as root: dropping the page cache and mounting need it" >&2; exit 2; }

standin_build "$BUILD"

# On the real disk, not a tmpfs, so the local-disk figure means something.
work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/varnel-mountread-XXXXXX")
mnt="$work/Varnel/Studio"
service_pid=""
daemon_pid=""
fuse_connection=""

cleanup() {
  set +e
  if mountpoint -q "$mnt" 2>/dev/null; then
    if ! fusermount3 -u "$mnt" 2>/dev/null; then
      # A daemon that stopped answering would keep a lazy unmount's readers
      # waiting forever; aborting the connection fails them instead.
      [ -n "$fuse_connection" ] && echo 1 > "/sys/fs/fuse/connections/$fuse_connection/abort" 2>/dev/null
      fusermount3 -uz "$mnt"
    fi
  fi
  if [ -n "$daemon_pid" ]; then
    for _ in $(seq 1 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$daemon_pid" 2>/dev/null
  fi
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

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

# 2. The physical limit: the same bytes in one HTTPS request over loopback.
drop_page_cache
curl_out=$(curl -sS --fail --cacert "$ca_file" -o /dev/null -w '%{size_download} %{time_total}' "$large_url")
curl_bytes=${curl_out% *}; curl_seconds=${curl_out#* }
[ "$curl_bytes" = "$bytes" ] || { echo "curl got $curl_bytes bytes of $bytes" >&2; exit 1; }

# 3. Mount with a fresh container and block cache, as scripts/demo.sh does.
standin_configure "$work" "$mnt"
"$mount_bin" "$descriptor" "$mnt"
fuse_connection=$(stat -c %d "$mnt")
if [ -n "${READ_AHEAD_KB:-}" ]; then
  echo "$READ_AHEAD_KB" > "/sys/class/bdi/0:$fuse_connection/read_ahead_kb"
fi
echo "kernel read-ahead: $(cat "/sys/class/bdi/0:$fuse_connection/read_ahead_kb" 2>/dev/null || echo '?') KiB"
daemon_pid=$(standin_daemon_pid)
echo "daemon pid: ${daemon_pid:-not found}"
target="$mnt/$large_path"
[ -f "$target" ] || { echo "$large_path is not in the mounted Drive" >&2; exit 1; }

# 4. Through the mount: cold, then warm with the page cache dropped again.
drop_page_cache
cold_seconds=$(timed_dd "$target")
drop_page_cache
warm_seconds=$(timed_dd "$target")
hot_seconds=$(timed_dd "$target")

# 5. The local disk: a file of the same size, written, synced, then dropped.
dd if=/dev/urandom of="$work/local.bin" bs=1M count="$MIB" status=none
drop_page_cache
local_seconds=$(timed_dd "$work/local.bin")
local_hot_seconds=$(timed_dd "$work/local.bin")

curl_rate=$(mbps "$bytes" "$curl_seconds")
cold_rate=$(mbps "$bytes" "$cold_seconds")
warm_rate=$(mbps "$bytes" "$warm_seconds")
local_rate=$(mbps "$bytes" "$local_seconds")
hot_rate=$(mbps "$bytes" "$hot_seconds")
local_hot_rate=$(mbps "$bytes" "$local_hot_seconds")
printf '\nSequential read of %d MiB (%d bytes), MB = 10^6 bytes\n' "$MIB" "$bytes"
printf '  %-28s %8s s  %9s MB/s\n' \
  "curl from the stand-in" "$curl_seconds" "$curl_rate" \
  "mount, cold block cache" "$cold_seconds" "$cold_rate" \
  "mount, warm block cache" "$warm_seconds" "$warm_rate" \
  "local disk" "$local_seconds" "$local_rate" \
  "mount, kept page cache" "$hot_seconds" "$hot_rate" \
  "local disk, page cache" "$local_hot_seconds" "$local_hot_rate"
awk -v c="$cold_rate" -v u="$curl_rate" -v w="$warm_rate" -v l="$local_rate" \
    -v h="$hot_rate" -v lh="$local_hot_rate" 'BEGIN {
  printf "  mount-cold / curl                  = %.2f\n", c / u
  printf "  mount-warm / local disk            = %.2f\n", w / l
  printf "  mount-hot / local page cache       = %.2f\n", h / lh
}'
