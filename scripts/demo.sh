#!/usr/bin/env bash
# The main job: builds Varnel, starts the local stand-in of the service with
# its sample organization and starts the `varnel` application for a new
# user of it, whose Sign In signs in without a browser. On a desktop you
# get the tray icon and the main window: Sign In, connect the sample Drive
# "Studio" and browse it in ~/Varnel/Studio; the Drives tab turns it off and
# on; quitting the application ends the demo. Without a display it runs the
# application under Xvfb and goes the same way through the window's own
# controls, checking every answer (the first that fails ends the demo with
# its text), turns the Drive off and on again in the Drives tab and saves
# screenshots of the setup, each tab and the tray popup into a folder it
# prints. CI runs it so (scripts/test.sh).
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
app_pid=""
app_home="$HOME"
if [ "$headless" = 1 ]; then app_home="$work/home"; mkdir -p "$app_home"; fi
cleanup() {
  set +e
  # The application runs in a session of its own with its display server:
  # both end with it.
  if [ -n "$app_pid" ]; then
    kill -TERM -- "-$app_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 -- "-$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$app_pid" 2>/dev/null
  fi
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
trap 'exit 143' TERM INT HUP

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
# Signed in without a browser when Sign In is clicked, as a new user does.
export VARNEL_HEADLESS_SIGN_IN=button

if [ "$headless" = 0 ]; then
  echo
  echo "Varnel is starting: look for its window and tray icon. Sign In, connect \"Studio\","
  echo "then browse ~/Varnel/Studio. Quit Varnel (tray menu or Ctrl+Q) to end."
  "$varnel_bin"
  exit 0
fi

# 3. No display: the application under Xvfb, driven through its own window
# as a new user meets it. No desktop here either: a stand-in `xdg-open`
# notes what the application asks the file manager to open.
echo
echo "No display here: running Varnel under Xvfb and saving screenshots of its window."
shots="$PWD/build/demo-screenshots"
rm -rf "$shots"
mkdir -p "$shots" "$work/run" "$work/bin"
chmod 0700 "$work/run"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened.log"\n' "$work" > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
coproc APP { HOME="$app_home" XDG_RUNTIME_DIR="$work/run" PATH="$work/bin:$PATH" \
  VARNEL_AUTOMATION=1 VARNEL_LOG=debug \
  exec setsid xvfb-run -a -s "-screen 0 1024x768x24" "$varnel_bin" 2>"$work/varnel.log"; }
# (Bash forgets APP_PID once the coprocess has ended.)
app_pid=$APP_PID
fail() {
  echo "demo failed: $1" >&2
  echo "the application's log ends:" >&2
  tail -n 20 "$work/varnel.log" >&2
  exit 1
}
# One command, one answer line (in $reply); an answer that is not "ok"
# ends the demo with its text. Never called in a subshell, so a failure
# ends the demo itself.
reply=""
ask() {
  reply=""
  echo "$1" >&"${APP[1]}" || fail "the application is gone (sending \"$1\")"
  IFS= read -r -t 30 reply <&"${APP[0]}" || fail "no answer to \"$1\""
  case "$reply" in
    ok*) ;;
    *) fail "\"$1\" answered: $reply" ;;
  esac
}
wait_for() {  # <command> <text> <seconds>
  local i
  for i in $(seq 1 $(($3 * 4))); do
    ask "$1"
    case "$reply" in *"$2"*) return 0 ;; esac
    sleep 0.25
  done
  fail "gave up waiting for \"$2\" after \"$1\"; the last answer: $reply"
}
wait_idle() { wait_for state "busy=0 operations=0" 90; }
shoot() { ask "screenshot ${2:+$2 }$shots/$1.png"; echo "  $reply"; }

# The first run: Sign In, then Connect Studio on the "Connect a Drive" page.
wait_for state "setup=signIn" 60
wait_idle
shoot setup-sign-in
ask "click Sign In"
wait_for state "credentials=1 loaded=1" 90
ask state
echo "signed in: $reply"
wait_for state "setup=chooseDrive" 60
wait_for labels "Connect a Drive" 30
wait_idle
shoot setup-connect-a-drive
ask "click Connect Studio"
wait_for state "mounted=$drive=Studio" 90
wait_idle
wait_for state "setup=none" 30
[ -d "$app_home/Varnel/Studio/Projects" ] || fail "Studio is on, yet its folder shows no Projects"
echo "Studio is on; its folder:"
ls -la "$app_home/Varnel/Studio"
grep -qF "Varnel/Studio" "$work/opened.log" 2>/dev/null ||
  fail "connecting Studio did not open its folder in the file manager"
echo "the application opened its folder in the file manager: $(tail -n 1 "$work/opened.log")"

# The tabs, and the Drive's switch in the Drives tab: off and on again.
ask "tab Drives"
wait_for labels "Studio" 30
shoot drives
ask "tab Activity"
wait_for labels "Connected Studio" 30
shoot activity
ask "tab Settings"
wait_for labels "Sign Out" 30
shoot settings
ask "tab Drives"
wait_idle
ask "click mount-switch:$drive"
for _ in $(seq 1 360); do
  ask state
  case "$reply" in *"mounted=$drive"*) sleep 0.25 ;; *) break ;; esac
done
case "$reply" in *"mounted=$drive"*) fail "Studio stayed on after its switch was turned off" ;; esac
wait_idle
shoot drives-off
echo "Studio is off."
ask "click mount-switch:$drive"
wait_for state "mounted=$drive=Studio" 90
wait_idle
[ -d "$app_home/Varnel/Studio/Projects" ] || fail "Studio is on again, yet its folder shows no Projects"
shoot drives-on
echo "Studio is on again."
ask tray
wait_for "labels popup" "Varnel/Studio" 30
shoot tray popup

ask quit
for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the application did not quit"
app_pid=""
echo
echo "Screenshots of the main window's tabs: $shots"
ls "$shots"
