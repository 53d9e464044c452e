#!/usr/bin/env bash
# The main job: builds Varnel, starts the local stand-in of the service with
# its sample organization and starts the `varnel` application signed in to
# it (a sign-in without a browser). On a desktop you get the tray icon and
# the main window: turn the sample Drive "Studio" on in the Drives tab and
# browse it in ~/Varnel/Studio; quitting the application ends the demo.
# Without a display it runs the application under Xvfb, turns the Drive on
# and off through the window's own controls and saves screenshots of the
# main window's tabs into a folder it prints.
#
#   scripts/demo.sh                 run the demo (headless when there is no display)
#   HEADLESS=1 scripts/demo.sh      run it under Xvfb even on a desktop
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/standin.sh

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target varnel varnel-service mount.twstorage

service_bin=$(find build -type f -name varnel-service -perm -u+x | head -n 1)
mount_bin=build/lib/varnel/mount.twstorage  # the application folder (cmake/Install.cmake)
varnel_bin=build/lib/varnel/varnel

headless=0
if [ "${HEADLESS:-0}" = "1" ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  headless=1
fi

work=$(mktemp -d /tmp/varnel-demo-XXXXXX)
service_pid=""
app_home="$HOME"
if [ "$headless" = 1 ]; then app_home="$work/home"; mkdir -p "$app_home"; fi
cleanup() {
  set +e
  [ -n "${APP_PID:-}" ] && kill "$APP_PID" 2>/dev/null
  # Whatever the application left mounted from this demo's descriptors.
  awk -v w="$work" '{ split($0, h, " - "); split(h[1], a, " "); split(h[2], b, " ");
    if (b[1] == "fuse.twstorage" && index(b[2], w) == 1) print a[5] }' /proc/self/mountinfo |
    while IFS= read -r point; do
      point=$(printf '%b' "$point")
      fusermount3 -u "$point" 2>/dev/null || fusermount3 -uz "$point"
    done
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. The service, on a loopback port of its own choosing.
standin_start "$service_bin" "$work" drive_id
echo "service: $base_url (organization $org, Drive $drive)"

# 2. The application's configuration points at it, its mount helper is this
# build's, and its container and settings live in the work folder.
sed -e '$d' resources/Info.json > "$work/Info.json"
printf '  ,"TWServiceBaseURL": "%s"\n  ,"TWExtraCAFile": "%s"\n  ,"TWMountHelperPath": "%s"\n  ,"TWDevelopmentBuild": true\n}\n' \
  "$base_url" "$ca_file" "$PWD/$mount_bin" >> "$work/Info.json"
export VARNEL_BUNDLE_INFO="$work/Info.json"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
export VARNEL_HEADLESS_SIGN_IN=1

if [ "$headless" = 0 ]; then
  echo
  echo "Varnel is starting: look for its window and tray icon. Turn on \"Studio\" in the"
  echo "Drives tab, then browse ~/Varnel/Studio. Quit Varnel (tray menu or Ctrl+Q) to end."
  "$varnel_bin"
  exit 0
fi

# 3. No display: the application under Xvfb, driven through its own window.
echo
echo "No display here: running Varnel under Xvfb and saving screenshots of its window."
shots="$PWD/build/demo-screenshots"
mkdir -p "$shots" "$work/run"
chmod 0700 "$work/run"
coproc APP { HOME="$app_home" XDG_RUNTIME_DIR="$work/run" VARNEL_AUTOMATION=1 VARNEL_LOG=debug \
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$varnel_bin" 2>"$work/varnel.log"; }
ask() {
  local answer=""
  echo "$1" >&"${APP[1]}"
  IFS= read -r -t 30 answer <&"${APP[0]}" || true
  printf '%s' "$answer"
}
wait_for() {  # <command> <text> <seconds>
  local i
  for i in $(seq 1 $(($3 * 4))); do
    case "$(ask "$1")" in *"$2"*) return 0 ;; esac
    sleep 0.25
  done
  echo "gave up waiting for \"$2\"; the application said:" >&2
  tail -n 20 "$work/varnel.log" >&2
  return 1
}

wait_for state "credentials=1 loaded=1" 90
echo "signed in: $(ask state)"
ask "screenshot $shots/drives.png" >/dev/null
if grep -q mount_operation_unavailable "$work/varnel.log"; then
  echo "This build cannot mount from the application yet; the Drive stays off."
else
  wait_for state "registered=1" 20
  ask "click mount-switch:$drive" >/dev/null
  wait_for state "mounted=$drive=" 90
  wait_for state "busy=0" 30
  echo "Studio is on; its folder:"
  ls -la "$app_home/Varnel/Studio"
  ask "screenshot $shots/drives-on.png" >/dev/null
fi
ask "tab Activity" >/dev/null; sleep 1
ask "screenshot $shots/activity.png" >/dev/null
ask "tab Settings" >/dev/null; sleep 1
ask "screenshot $shots/settings.png" >/dev/null
ask "tab Drives" >/dev/null; sleep 1
if [ -d "$app_home/Varnel/Studio/Projects" ]; then
  ask "click mount-switch:$drive" >/dev/null
  for _ in $(seq 1 120); do
    case "$(ask state)" in *"mounted=$drive"*) sleep 0.5 ;; *) break ;; esac
  done
  echo "Studio is off again."
fi
ask quit >/dev/null
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
echo
echo "Screenshots of the main window's tabs: $shots"
ls "$shots"
