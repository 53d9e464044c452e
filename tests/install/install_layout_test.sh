#!/usr/bin/env bash
# Installs the build into a temporary prefix beside another program, checks
# what landed where, validates the desktop files, and removes it again.
# Usage: install_layout_test.sh <build folder> <source folder>
set -euo pipefail
build=$1
source=$2
id=works.tarn.varnel

work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-install-test.XXXXXX")
# The build's own record of a developer's install is kept as it was.
records="install_manifest.txt install_folders.txt"
mkdir -p "$work/saved"
for record in $records; do
  if [ -e "$build/$record" ]; then cp -p "$build/$record" "$work/saved/$record"; fi
done
cleanup() {
  for record in $records; do
    if [ -e "$work/saved/$record" ]; then
      cp -p "$work/saved/$record" "$build/$record"
    else
      rm -f "$build/$record"
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

# A user's prefix that already holds someone else's program and desktop entry.
prefix="$work/home/.local"
mkdir -p "$prefix/bin" "$prefix/share/applications"
printf '#!/bin/sh\necho other\n' >"$prefix/bin/other-tool"
chmod +x "$prefix/bin/other-tool"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other-tool\n' \
  >"$prefix/share/applications/other.desktop"

before=$(cd "$prefix" && find . ! -type d | sort)
folders_before=$(cd "$prefix" && find . -type d | sort)
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
cp "$build/install_folders.txt" "$work/install_folders.txt"
# What this install added, as the build's install_manifest.txt lists it;
# taken from the prefix itself, since another install from this build folder
# (a parallel test) may rewrite that file at any moment.
(cd "$prefix" && find . ! -type d ! -name mimeinfo.cache | sort) |
  comm -13 <(echo "$before") - | sed "s|^\.|$prefix|" >"$work/install_manifest.txt"
if head -n 1 "$build/install_manifest.txt" | grep -qF "$prefix/"; then
  check "install_manifest.txt lists what the install added" \
    test "$(sort "$build/install_manifest.txt")" = "$(cat "$work/install_manifest.txt")"
else
  echo "skipped: another install rewrote install_manifest.txt meanwhile"
fi

app="$prefix/lib/varnel"
check "the bin link points into the application folder" \
  test "$(readlink "$prefix/bin/varnel")" = "../lib/varnel/varnel"
check "the link reaches the program" test -x "$prefix/bin/varnel"
for file in varnel mount.twstorage varnel-update-installer; do
  check "$file is an executable in the application folder" test -f "$app/$file" -a -x "$app/$file"
done
check "the installed Info.json is the release's, not the build tree's" \
  cmp -s "$app/Info.json" "$source/resources/Info.json"
listed=$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); assert m["application"]=="works.tarn.varnel"; print("\n".join(sorted(m["files"]+["varnel-manifest.json"])))' "$app/varnel-manifest.json")
present=$(cd "$app" && ls -A | sort)
check "the application folder holds exactly the manifest's files" test "$listed" = "$present"
check "the other program is still there" test "$("$prefix/bin/other-tool")" = other
# Without a display: the usage needs none, and the application would fail.
usage=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$prefix/bin/varnel" --help 2>&1) &&
  status=0 || status=$?
check "varnel --help prints its usage and exits" \
  test "$status" = 0 -a "${usage#Usage: varnel}" != "$usage"

desktop="$prefix/share/applications/$id.desktop"
check "the desktop entry handles the sign-in link" grep -qx 'MimeType=x-scheme-handler/tarn-works;' "$desktop"
check "the desktop entry starts the installed program with the link" \
  grep -qxF "Exec=$prefix/bin/varnel %u" "$desktop"
check "the icon is in the hicolor theme" test -f "$prefix/share/icons/hicolor/scalable/apps/$id.svg"
check "the metainfo names the desktop entry" \
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$prefix/share/metainfo/$id.metainfo.xml"
if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate accepts the entry" desktop-file-validate "$desktop"
else
  echo "skipped: desktop-file-validate is not installed"
fi
if command -v appstreamcli >/dev/null; then
  check "appstreamcli accepts the metainfo" \
    appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml"
else
  echo "skipped: appstreamcli is not installed"
fi
if command -v update-desktop-database >/dev/null; then
  check "the desktop database maps the scheme to Varnel" \
    grep -q "^x-scheme-handler/tarn-works=.*$id.desktop" "$prefix/share/applications/mimeinfo.cache"
fi
if command -v xdg-mime >/dev/null; then
  check "xdg-mime finds Varnel as the scheme's handler" \
    test "$(XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS=/nonexistent XDG_CONFIG_HOME="$work/config" \
      XDG_CONFIG_DIRS=/nonexistent XDG_CURRENT_DESKTOP= DE= \
      xdg-mime query default x-scheme-handler/tarn-works)" = "$id.desktop"
fi

# A package build: a prefix with a space, staged below DESTDIR.
staged="$work/package"
DESTDIR="$staged" cmake --install "$build" --prefix "/opt/Varnel apps" >>"$work/install.log"
check "a package build's desktop entry quotes the program's path" \
  grep -qxF 'Exec="/opt/Varnel apps/bin/varnel" %u' "$staged/opt/Varnel apps/share/applications/$id.desktop"
if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate accepts the quoted entry" \
    desktop-file-validate "$staged/opt/Varnel apps/share/applications/$id.desktop"
fi
check "a package build's link stays relative" \
  test "$(readlink "$staged/opt/Varnel apps/bin/varnel")" = "../lib/varnel/varnel"
check "a package build leaves the caches to the package manager" \
  test ! -e "$staged/opt/Varnel apps/share/applications/mimeinfo.cache"

cmake -DVARNEL_INSTALL_MANIFEST="$work/install_manifest.txt" -DVARNEL_INSTALL_FOLDERS="$work/install_folders.txt" \
  -DVARNEL_APP_MANIFEST_NAME=varnel-manifest.json -P "$source/cmake/Uninstall.cmake" >"$work/uninstall.log"
check "the uninstall removes the application folder" test ! -e "$app"
check "the uninstall removes the link" test ! -e "$prefix/bin/varnel" -a ! -L "$prefix/bin/varnel"
check "the uninstall removes the desktop entry" test ! -e "$desktop"
check "the uninstall keeps the other program" test "$("$prefix/bin/other-tool")" = other
check "the uninstall keeps the other desktop entry" test -f "$prefix/share/applications/other.desktop"
check "the uninstall leaves no MIME cache the install made" test ! -e "$prefix/share/applications/mimeinfo.cache"
check "the uninstall removes the folders the install made and keeps those that were there" \
  test "$(cd "$prefix" && find . -type d | sort)" = "$folders_before"

# Into a prefix that does not exist yet: the uninstall leaves nothing behind.
mkdir "$work/fresh"
fresh="$work/fresh/.local"
cmake --install "$build" --prefix "$fresh" >>"$work/install.log"
cp "$build/install_folders.txt" "$work/fresh_folders.txt"
(cd "$fresh" && find . ! -type d ! -name mimeinfo.cache | sort) | sed "s|^\.|$fresh|" >"$work/fresh_manifest.txt"
cmake -DVARNEL_INSTALL_MANIFEST="$work/fresh_manifest.txt" -DVARNEL_INSTALL_FOLDERS="$work/fresh_folders.txt" \
  -DVARNEL_APP_MANIFEST_NAME=varnel-manifest.json -P "$source/cmake/Uninstall.cmake" >>"$work/uninstall.log"
check "the uninstall of a fresh prefix removes everything the install made" test ! -e "$fresh"
check "the uninstall keeps the folder that held the fresh prefix" test -d "$work/fresh"

# The release archive: the same files at its top level, the release's Info.json.
archive="$work/release.tar.gz"
cmake -DVARNEL_APP_DIR="$build/lib/varnel" -DVARNEL_INSTALL_INFO_JSON="$source/resources/Info.json" \
  -DVARNEL_APP_MANIFEST_NAME=varnel-manifest.json -DOUTPUT="$archive" \
  -P "$source/cmake/ReleaseArchive.cmake" >"$work/release.log"
check "the release archive holds exactly the manifest's files" \
  test "$(tar tzf "$archive" | sort)" = "$listed"
mkdir "$work/unpacked"
tar xzf "$archive" -C "$work/unpacked"
check "the release archive carries the release's Info.json" \
  cmp -s "$work/unpacked/Info.json" "$source/resources/Info.json"
check "the release archive's programs are executable" \
  test -x "$work/unpacked/varnel" -a -x "$work/unpacked/mount.twstorage" -a -x "$work/unpacked/varnel-update-installer"

if [ "$failures" -ne 0 ]; then
  echo "--- install log"; cat "$work/install.log"
  exit 1
fi
