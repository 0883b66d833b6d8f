#!/usr/bin/env bash
# The whole full-disk sweep of the daily run's records (not part of CI, which
# takes six writes spread over the run).
#
#   bench/crash/records_full.sh [BUILD_DIR]
#
# Runs the RecordsFull tests of kvx_batch_tests with the disk made full
# (ENOSPC from that write on, by strace's fault injection) from every single
# write of the journal on, for a *.MSG area, a Squish base and a JAM base,
# each followed by a run on the same day and by a run on the next day. Build
# kvx_com and kvx_batch_tests first. Exits with the test program's status.
set -euo pipefail
build=${1:-build}
export KVX_FULL_SWEEP=1
export KVX_BIN="$(cd "$build" && pwd)/bin"
exec "$build/bin/kvx_batch_tests" --gtest_filter="RecordsFull.*"
