#!/usr/bin/env bash
# The main job: starts the local stand-in of the service with its sample
# organization, signs in with the stand-in's demo grant, mounts the sample
# Drive through the extension's mount helper, shows it as a folder and reads
# a file, then unmounts. Everything lives in a temporary folder.
#
#   scripts/demo.sh            run the demo and clean up
#   KEEP=1 scripts/demo.sh     leave the Drive mounted until Enter is pressed
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)" --target varnel-service mount.twstorage

service_bin=$(find build -type f -name varnel-service -perm -u+x | head -n 1)
mount_bin=$(find build -type f -name mount.twstorage -perm -u+x | head -n 1)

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
"$service_bin" > "$work/service.out" 2> "$work/service.log" &
service_pid=$!
for _ in $(seq 1 100); do
  grep -q '^drive_id=' "$work/service.out" 2>/dev/null && break
  sleep 0.1
done
value() { sed -n "s/^$1=//p" "$work/service.out"; }
base_url=$(value base_url); ca_file=$(value ca_file); refresh=$(value refresh_token)
org=$(value organization_id); drive=$(value drive_id)
[ -n "$drive" ] || { echo "the stand-in did not start:"; cat "$work/service.log"; exit 1; }
echo "service: $base_url (organization $org, Drive $drive)"

# 2. The programs' configuration points at it and trusts its test CA.
export XDG_DATA_HOME="$work/data"
export VARNEL_BUNDLE_INFO="$work/Info.json"
sed -e '$d' resources/Info.json > "$work/Info.json"
printf '  ,"TWServiceBaseURL": "%s"\n  ,"TWExtraCAFile": "%s"\n}\n' "$base_url" "$ca_file" >> "$work/Info.json"
group=$(sed -n 's/.*"TWAppGroupIdentifier": *"\([^"]*\)".*/\1/p' resources/Info.json)
container="$XDG_DATA_HOME/$group"
mkdir -p -m 0700 "$container"

# 3. Signed in: the credential file with the demo grant (its access token has
#    expired, so the first request refreshes it).
umask 077
printf '{"version":1,"credential":{"access":"expired","expires":0,"refresh":"%s"}}' "$refresh" > "$container/auth.json"
umask 022

# 4. The Drive's mount descriptor, as the host writes it.
support="$XDG_DATA_HOME/Tarn Works Storage/drives"
mkdir -p "$support" "$mnt"
chmod 0700 "$work/Varnel" "$mnt"
descriptor="$support/$drive.twdrive"
printf '{"driveId":"%s","organizationId":"%s","mountName":"Studio","permission":"edit"}' "$drive" "$org" > "$descriptor"

# 5. Mount: returns once the Drive has caught up with the service.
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
