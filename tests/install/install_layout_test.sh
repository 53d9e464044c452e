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
saved=""
if [ -e "$build/install_manifest.txt" ]; then
  saved="$work/install_manifest.saved"
  cp -p "$build/install_manifest.txt" "$saved"
fi
cleanup() {
  if [ -n "$saved" ]; then cp -p "$saved" "$build/install_manifest.txt"; else rm -f "$build/install_manifest.txt"; fi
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

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
cp "$build/install_manifest.txt" "$work/install_manifest.txt"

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

cmake -DVARNEL_INSTALL_MANIFEST="$work/install_manifest.txt" \
  -DVARNEL_APP_MANIFEST_NAME=varnel-manifest.json -P "$source/cmake/Uninstall.cmake" >"$work/uninstall.log"
check "the uninstall removes the application folder" test ! -e "$app"
check "the uninstall removes the link" test ! -e "$prefix/bin/varnel" -a ! -L "$prefix/bin/varnel"
check "the uninstall removes the desktop entry" test ! -e "$desktop"
check "the uninstall keeps the other program" test "$("$prefix/bin/other-tool")" = other
check "the uninstall keeps the other desktop entry" test -f "$prefix/share/applications/other.desktop"

if [ "$failures" -ne 0 ]; then
  echo "--- install log"; cat "$work/install.log"
  exit 1
fi
