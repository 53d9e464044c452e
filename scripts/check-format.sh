#!/usr/bin/env bash
# Fails when a C++ source or header differs from the project's .clang-format
# (clang-format 14, as Debian 12 has it); lists the files that do.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
differ=()
for file in "${files[@]}"; do
  if ! clang-format-14 --dry-run --Werror "$file" >/dev/null 2>&1; then differ+=("$file"); fi
done
if [ "${#differ[@]}" -gt 0 ]; then
  printf 'not formatted (clang-format-14 -i <file>):\n' >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "clang-format: ${#files[@]} files formatted"
