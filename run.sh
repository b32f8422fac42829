#!/usr/bin/env bash
# Sets up, builds the program and its node, and starts Quillary. Without an audio server it runs on
# the simulated devices. (./test.sh builds everything else: the tests and the benchmarks.)
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run
# Without debug information unless asked (BUILD_TYPE=RelWithDebInfo ./run.sh); a build folder
# already configured (by ./test.sh, say) keeps its type rather than being rebuilt whole.
if [[ -z ${BUILD_TYPE:-} ]]; then
  BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' build/CMakeCache.txt 2>/dev/null || true)
fi
export BUILD_TYPE=${BUILD_TYPE:-Release}
if [[ ! -x build/quillary || ! -x build/quillary-node ]]; then
  echo "run.sh: building the program and its node: a first build takes about 10 minutes on 2 cores (some 1,200 CPU-seconds); later runs build only what changed"
fi
scripts/build.sh quillary quillary-node
exec ./build/quillary "$@"
