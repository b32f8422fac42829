#!/usr/bin/env bash
# Sets up, builds and starts Quillary. Without an audio server it runs on the simulated devices.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
exec ./build/quillary "$@"
