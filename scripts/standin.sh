# Sourced by scripts/mount-demo.sh and the bench/*/run.sh scripts: starting the local
# stand-in of the service and pointing the programs at it, in a work folder.
# Run from the source tree's top folder.

# standin_start <service binary> <work folder> <key to wait for> [arguments...]
# Starts the stand-in in the background and waits until it has printed <key>.
# Sets service_pid, base_url, ca_file, refresh, org and drive; fails with the
# stand-in's log when it does not come up.
standin_start() {
  local bin=$1 work=$2 key=$3
  shift 3
  "$bin" "$@" > "$work/service.out" 2> "$work/service.log" &
  service_pid=$!
  for _ in $(seq 1 600); do
    grep -q "^$key=" "$work/service.out" 2>/dev/null && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "^$key=" "$work/service.out" 2>/dev/null; then
    echo "the stand-in did not start:" >&2
    cat "$work/service.log" >&2
    return 1
  fi
  base_url=$(standin_value "$work" base_url); ca_file=$(standin_value "$work" ca_file)
  refresh=$(standin_value "$work" refresh_token)
  org=$(standin_value "$work" organization_id); drive=$(standin_value "$work" drive_id)
}

# standin_value <work folder> <key>: a value the stand-in printed.
standin_value() { sed -n "s/^$2=//p" "$1/service.out"; }

# standin_configure <work folder> <mount point>
# The programs' configuration points at the stand-in and trusts its test CA;
# signed in with its demo grant (whose access token has expired, so the
# first request refreshes it); the Drive's mount descriptor as the host
# writes it. Exports XDG_DATA_HOME and VARNEL_BUNDLE_INFO; sets descriptor.
standin_configure() {
  local work=$1 mnt=$2
  export XDG_DATA_HOME="$work/data"
  export VARNEL_BUNDLE_INFO="$work/Info.json"
  sed -e '$d' resources/Info.json > "$work/Info.json"
  printf '  ,"TWServiceBaseURL": "%s"\n  ,"TWExtraCAFile": "%s"\n}\n' "$base_url" "$ca_file" >> "$work/Info.json"
  local group container support
  group=$(sed -n 's/.*"TWAppGroupIdentifier": *"\([^"]*\)".*/\1/p' resources/Info.json)
  container="$XDG_DATA_HOME/$group"
  mkdir -p -m 0700 "$container"
  (umask 077; printf '{"version":1,"credential":{"access":"expired","expires":0,"refresh":"%s"}}' "$refresh" > "$container/auth.json")
  support="$XDG_DATA_HOME/Tarn Works Storage/drives"
  mkdir -p "$support" "$mnt"
  chmod 0700 "$(dirname "$mnt")" "$mnt"
  descriptor="$support/$drive.twdrive"
  printf '{"driveId":"%s","organizationId":"%s","mountName":"Studio","permission":"edit"}' "$drive" "$org" > "$descriptor"
}

# standin_find_daemon: sets daemon_pid to the mount daemon serving
# $descriptor (the helper's daemon left the caller's session; its command
# line names our own descriptor, which no other process does).
standin_find_daemon() {
  daemon_pid=""
  local proc
  for proc in /proc/[0-9]*; do
    if { tr '\0' '\n' < "$proc/cmdline"; } 2>/dev/null | grep -qxF "$descriptor"; then daemon_pid=${proc#/proc/}; fi
  done
}

# standin_cleanup <mount point> <work folder>
# Unmounts, lets the daemon end, stops the stand-in and removes the work
# folder; reads daemon_pid, service_pid and fuse_connection (each may be
# empty). Never fails.
standin_cleanup() {
  local mnt=$1 work=$2
  set +e
  if mountpoint -q "$mnt" 2>/dev/null; then
    if ! fusermount3 -u "$mnt" 2>/dev/null; then
      # A daemon that stopped answering would keep a lazy unmount's readers
      # waiting forever; aborting the connection fails them instead.
      [ -n "${fuse_connection:-}" ] && echo 1 > "/sys/fs/fuse/connections/$fuse_connection/abort" 2>/dev/null
      fusermount3 -uz "$mnt"
    fi
  fi
  if [ -n "${daemon_pid:-}" ]; then
    for _ in $(seq 1 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$daemon_pid" 2>/dev/null
  fi
  if [ -n "${service_pid:-}" ]; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$work"
}

# standin_bench_setup <build folder> <bench name>
# For the bench/*/run.sh scripts: builds the stand-in and the mount helper
# in <build folder>, makes a work folder on the real disk (not a tmpfs, so
# local-disk figures mean something) and cleans it all up at exit. Sets
# service_bin, mount_bin, work and mnt.
standin_bench_setup() {
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$1" -j3 --target varnel-service mount.twstorage >/dev/null
  service_bin=$(find "$1" -type f -name varnel-service -perm -u+x | head -n 1)
  mount_bin="$1/lib/varnel/mount.twstorage"  # the application folder (cmake/Install.cmake)
  work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/varnel-$2-XXXXXX")
  mnt="$work/Varnel/Studio"
  service_pid=""
  daemon_pid=""
  fuse_connection=""
  trap 'standin_cleanup "$mnt" "$work"' EXIT
  trap 'exit 143' TERM INT HUP
}

# standin_under_deadline <seconds> "$0" "$@": reruns the calling bench script
# under one deadline (once). timeout signals the run's process group, so a
# request stuck on the mount ends too and the cleanup trap still runs.
standin_under_deadline() {
  if [ -z "${VARNEL_BENCH_INNER:-}" ]; then
    local limit=$1
    shift
    VARNEL_BENCH_INNER=1 exec timeout --kill-after=30 "$limit" "$@"
  fi
}
