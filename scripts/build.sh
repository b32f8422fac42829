#!/usr/bin/env bash
# Configures and builds the tree into ./build (Ninja, RelWithDebInfo-like flags set by CMake).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# A build folder configured for another tree (a checkout that was moved or copied) is
# configured afresh: its cache names the old tree, whose build it would otherwise write into.
if [[ -f "$BUILD_DIR/CMakeCache.txt" ]] &&
  [[ $(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt") != "$(pwd -P)" ]]; then
  echo "build.sh: $BUILD_DIR was configured for another tree; configuring afresh"
  rm -rf "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/CMakeFiles" "$BUILD_DIR/build.ninja"
fi
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}"
