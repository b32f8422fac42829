#!/usr/bin/env bash
# Sets up, builds the program and its node, and starts Quillary. Without an audio server it runs on
# the simulated devices. (./test.sh builds everything else: the tests and the benchmarks.)
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
if [[ ! -x build/quillary || ! -x build/quillary-node ]]; then
  echo "run.sh: a first build takes about 17 min on 2 cores (5 min on 8); later runs build only what changed"
fi
scripts/build.sh quillary quillary-node
exec ./build/quillary "$@"
