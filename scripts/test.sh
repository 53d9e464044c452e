#!/usr/bin/env bash
# Everything the tests need on a fresh Debian 12 machine: the packages, a
# build with warnings as errors, every test, the main job (scripts/demo.sh)
# headless; then the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase says when it starts, and the run ends with how long each took,
# so a slow CI run shows where its time went.
phase_names=()
phase_seconds=()
phase_start=$SECONDS
phase() {
  if [ "${#phase_names[@]}" -gt 0 ]; then
    phase_seconds+=($((SECONDS - phase_start)))
  fi
  phase_start=$SECONDS
  phase_names+=("$1")
  echo "== $(date +%H:%M:%S) $1"
}
phase_summary() {
  phase_seconds+=($((SECONDS - phase_start)))
  echo "== phases (wall seconds):"
  for i in "${!phase_names[@]}"; do
    printf '   %6d  %s\n' "${phase_seconds[$i]}" "${phase_names[$i]}"
  done
  printf '   %6d  in all\n' "$SECONDS"
}

trap phase_summary EXIT

phase "packages"
scripts/install-deps.sh
jobs=$(nproc)
# Many tests wait on sockets, locks or a mount rather than the CPU.
test_jobs=$((jobs + 2))

# The locking annotations first: a short syntax-only pass with clang.
phase "thread-safety analysis"
scripts/check-thread-safety.sh
# The house format, then clang-tidy over the sources the last commit changed.
phase "format"
scripts/check-format.sh
phase "clang-tidy"
scripts/check-tidy.sh

# Debug information is left out of this build (same optimization and warnings)
# to keep CI within its time on a two-core machine; the sanitizer build keeps
# line tables for its stack traces.
phase "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_WERROR=ON \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
cmake --build build -j"$jobs"
phase "tests"
ctest --test-dir build --output-on-failure -j"$test_jobs"

# The main job itself, as the README gives it, in its headless mode: from
# the first run to the Drive mounted, with a screenshot of each tab. Its
# waits are bounded; the watchdog ends it (its cleanup still unmounts) if
# it hangs all the same. It mounts, so like the mount tests it needs FUSE.
phase "main job"
if [ -r /dev/fuse ] && [ -w /dev/fuse ] && command -v fusermount3 >/dev/null; then
  timeout --kill-after=30 300 env HEADLESS=1 scripts/demo.sh
else
  echo "FUSE is not usable here: the main job (scripts/demo.sh) is not run"
fi

if [ "${VARNEL_SKIP_SANITIZERS:-0}" != "1" ]; then
  # Line tables only (-g1): the sanitizers' stack traces keep their files and
  # lines, and the build saves the time full debug information costs.
  phase "sanitizer build"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_WERROR=ON \
        -DVARNEL_SANITIZE=ON -DVARNEL_BUILD_BENCHMARKS=OFF \
        -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1"
  cmake --build build-asan -j"$jobs"
  phase "sanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j"$test_jobs"
fi
