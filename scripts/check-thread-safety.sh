#!/usr/bin/env bash
# Clang's thread-safety analysis over every source, as errors: the GUARDED_BY,
# REQUIRES and ACQUIRE annotations are a contract only clang checks (the
# macros are empty under GCC). Syntax only, which is where the analysis runs,
# so this costs a fraction of a build.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-thread-safety}"
jobs="${VARNEL_JOBS:-$(nproc)}"

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_BUILD_TYPE=Debug -DVARNEL_WERROR=OFF >/dev/null
cmake -DBUILD_DIR="$PWD/$build" -P cmake/ThreadSafetyCommands.cmake
# Each line compiles one unity batch of a target's sources, as the builds
# do; every failing source is shown before the step fails.
xargs -d '\n' -n1 -P "$jobs" sh -c <"$build/thread-safety-commands.sh"
echo "thread-safety analysis: clean"
