#!/usr/bin/env bash
# Sets up, builds (tests and benchmarks) and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
# The Golden configuration is the default suite plus the heavy golden gates registered only there.
# Many tests spend most of their time waiting on real time (sockets, playback, a browser page), so
# the suite runs twice as many tests at once as there are build jobs (TEST_JOBS overrides it).
jobs=${JOBS:-$(nproc)}
ctest --test-dir build -C Golden --output-on-failure -j"${TEST_JOBS:-$((2 * jobs))}" "$@"
