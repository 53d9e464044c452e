#!/usr/bin/env bash
# The host's model polling for a minute, headless, against the local
# stand-in (see ModelPollRun.cc). Not a test: prints what the model ended
# with and fails only on errors or missed passes.
#
#   bench/modelpoll/run.sh              60 s
#   SECONDS_TO_RUN=20 BUILD=build-asan bench/modelpoll/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
SECONDS_TO_RUN=${SECONDS_TO_RUN:-60}
cmake --build "$BUILD" -j3 --target model_poll_run >/dev/null
# A hung run fails instead of waiting for ever.
QT_QPA_PLATFORM=offscreen timeout --kill-after=10 $((SECONDS_TO_RUN + 60)) \
  "$BUILD/bench/modelpoll/model_poll_run" "$SECONDS_TO_RUN"
