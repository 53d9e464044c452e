#!/usr/bin/env bash
# Everything the tests need on a fresh Debian 12 machine: the packages, a
# build with warnings as errors, every test, the main job (scripts/demo.sh)
# headless; then the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
# Many tests wait on sockets, locks or a mount rather than the CPU.
test_jobs=$((jobs + 2))

# The locking annotations first: a short syntax-only pass with clang.
scripts/check-thread-safety.sh
# The house format, then clang-tidy over the sources the last commit changed.
scripts/check-format.sh
scripts/check-tidy.sh

# Debug information is left out of this build (same optimization and warnings)
# to keep CI within its time on a two-core machine; the sanitizer build keeps it.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_WERROR=ON \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$test_jobs"

# The main job itself, as the README gives it, in its headless mode: from
# the first run to the Drive mounted, with a screenshot of each tab. Its
# waits are bounded; the watchdog ends it (its cleanup still unmounts) if
# it hangs all the same. It mounts, so like the mount tests it needs FUSE.
if [ -r /dev/fuse ] && [ -w /dev/fuse ] && command -v fusermount3 >/dev/null; then
  timeout --kill-after=30 300 env HEADLESS=1 scripts/demo.sh
else
  echo "FUSE is not usable here: the main job (scripts/demo.sh) is not run"
fi

if [ "${VARNEL_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_WERROR=ON \
        -DVARNEL_SANITIZE=ON -DVARNEL_BUILD_BENCHMARKS=OFF
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j"$test_jobs"
fi
