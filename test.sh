#!/usr/bin/env bash
# Sets up, builds (tests and benchmarks) and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j"${JOBS:-$(nproc)}" "$@"
