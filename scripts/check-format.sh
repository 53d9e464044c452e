#!/usr/bin/env bash
# Fails when a C++ source or header differs from the project's .clang-format
# (clang-format 14, as Debian 12 has it); lists the files that do.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VARNEL_JOBS:-$(nproc)}"
mapfile -t files < <(git ls-files '*.cc' '*.h')
# One clang-format checks many files (its start costs more than a file does);
# each difference it finds is a message that names the file.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 100 -P "$jobs" clang-format-14 --dry-run --Werror >/dev/null 2>"$log" || status=$?
mapfile -t differ < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$log" |
  sort -u)
if [ "${#differ[@]}" -gt 0 ]; then
  printf 'not formatted (clang-format-14 -i <file>):\n' >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "clang-format could not check every file" >&2
  exit 1
fi
echo "clang-format: ${#files[@]} files formatted"
