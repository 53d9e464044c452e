#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy, as errors) over the programs' C++
# sources a change touches: by default the last commit's, or those changed
# since VARNEL_TIDY_BASE (a commit). A header counts through the source
# beside it. Tests are left out: gtest's macros are what most findings there
# would be about.
# Each file takes seconds, so the whole tree is left to a run by hand:
#   VARNEL_TIDY_BASE=$(git rev-list --max-parents=0 HEAD) scripts/check-tidy.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-tidy}"
jobs="${VARNEL_JOBS:-$(nproc)}"
base="${VARNEL_TIDY_BASE:-HEAD~1}"

if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  echo "clang-tidy: no commit $base to compare with; nothing checked"
  exit 0
fi
mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- '*.cc' '*.h' |
  grep -E '^(Shared|Varnel|Varnel_Extension|platform)/' || true)
sources=()
for file in "${changed[@]}"; do
  case "$file" in
    *.cc) sources+=("$file") ;;
    *.h) [ -f "${file%.h}.cc" ] && sources+=("${file%.h}.cc") ;;
  esac
done
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u | sed '/^$/d')
if [ "${#sources[@]}" -eq 0 ]; then
  echo "clang-tidy: no C++ source changed since $base"
  exit 0
fi

# Each source on its own (no unity batches): clang-tidy reads a source's own
# line of compile_commands.json.
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_BUILD_TYPE=Debug -DVARNEL_WERROR=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DVARNEL_UNITY_BUILD=OFF >/dev/null
# Sources whose generated files (Qt's moc and resources) the analysis needs.
mapfile -t generated < <(cmake --build "$build" --target help | sed -n 's|^.*/CMakeFiles/\([A-Za-z0-9_]*_autogen\): phony$|\1|p')
[ "${#generated[@]}" -eq 0 ] || cmake --build "$build" -j"$jobs" --target "${generated[@]}" >/dev/null
# Only sources the build compiles (a file of a disabled target is skipped).
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | while read -r f; do
  grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"; done)
echo "clang-tidy over ${#sources[@]} changed sources (since $base)"
[ "${#sources[@]}" -gt 0 ] || exit 0
printf '%s\n' "${sources[@]}" |
  xargs -d '\n' -n1 -P "$jobs" clang-tidy-14 -p "$build" --quiet 2>&1 |
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' |
  tee "$build/tidy.log" || true
if grep -q -E ': (error|warning):' "$build/tidy.log"; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: clean"
