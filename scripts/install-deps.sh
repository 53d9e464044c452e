#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Varnel need.
# Idempotent and non-interactive; does nothing when everything is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ clang-14 clang-tidy-14 clang-format-14
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev openssl
  libicu-dev libfuse3-dev fuse3 libsecret-1-dev libcpp-httplib-dev
  qt6-base-dev libarchive-dev xvfb xauth fonts-dejavu-core dbus-daemon
  procps psmisc
  desktop-file-utils appstream xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
