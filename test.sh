#!/usr/bin/env bash
# Sets up, builds (tests and benchmarks) and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
# The Golden configuration is the default suite plus the heavy golden gates registered only there.
ctest --test-dir build -C Golden --output-on-failure -j"${JOBS:-$(nproc)}" "$@"
