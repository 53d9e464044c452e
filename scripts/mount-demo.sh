#!/usr/bin/env bash
# The mount helper alone, without the application: starts the local stand-in
# of the service with its sample organization, signs in with the stand-in's
# demo grant, mounts the sample Drive through the extension's mount helper,
# shows it as a folder and reads a file, then unmounts. Everything lives in
# a temporary folder.
#
#   scripts/mount-demo.sh            run the demo and clean up
#   KEEP=1 scripts/mount-demo.sh     leave the Drive mounted until Enter is pressed
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/standin.sh

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target varnel-service mount.twstorage

service_bin=$(find build -type f -name varnel-service -perm -u+x | head -n 1)
mount_bin=build/lib/varnel/mount.twstorage  # the application folder (cmake/Install.cmake)

work=$(mktemp -d /tmp/varnel-demo-XXXXXX)
mnt="$work/Varnel/Studio"
service_pid=""
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" || true; fi
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. The service, on a loopback port of its own choosing.
standin_start "$service_bin" "$work" drive_id
echo "service: $base_url (organization $org, Drive $drive)"

# 2. Configured for it, signed in, and the Drive's mount descriptor written.
standin_configure "$work" "$mnt"

# 3. Mount: returns once the Drive has caught up with the service.
"$mount_bin" "$descriptor" "$mnt"
echo "mounted at $mnt"
echo
ls -laR "$mnt"
echo
first=$(find "$mnt" -type f -size -64k | head -n 1)
if [ -n "$first" ]; then
  echo "--- ${first#"$mnt"/} ---"
  head -c 400 "$first"; echo
fi

if [ "${KEEP:-0}" = "1" ]; then
  read -r -p "The Drive stays mounted at $mnt; press Enter to unmount. " _
fi
fusermount3 -u "$mnt"
echo "unmounted"
