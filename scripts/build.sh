#!/usr/bin/env bash
# Configures and builds the tree into ./build (Ninja): every target, or only the targets named
# as arguments (scripts/build.sh quillary quillary-node builds the program and the node).
#   BUILD_TYPE=RelWithDebInfo (the default: -O2 -g) or Release (-O2, no debug information: what CI
#   builds); a build folder configured with another type is reconfigured.
#   JOBS=n parallel jobs (all cores when unset).
# scripts/build.sh node [targets] is the node build (-DQUILLARY_NODE_ONLY=ON) in ./build-node: the
# node program and its layers' tests, from only what scripts/deps.sh node installs.
set -euo pipefail
cd "$(dirname "$0")/.."
NODE_ONLY=OFF
if [[ ${1:-} == node ]]; then
  shift
  NODE_ONLY=ON
  BUILD_DIR=${BUILD_DIR:-build-node}
fi
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}

# The compiler cache serves every clone on this machine: paths below the clone's root are hashed
# relative to it, and the working folder is left out of the hash.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# A build folder configured for another tree (a checkout that was moved or copied) is
# configured afresh: its cache names the old tree, whose build it would otherwise write into.
if [[ -f "$BUILD_DIR/CMakeCache.txt" ]] &&
  [[ $(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt") != "$(pwd -P)" ]]; then
  echo "build.sh: $BUILD_DIR was configured for another tree; configuring afresh"
  rm -rf "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/CMakeFiles" "$BUILD_DIR/build.ninja"
fi
configured=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
configured_node=$(sed -n 's/^QUILLARY_NODE_ONLY:BOOL=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
if [[ ! -f "$BUILD_DIR/build.ninja" || $configured != "$BUILD_TYPE" || ${configured_node:-OFF} != "$NODE_ONLY" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DQUILLARY_NODE_ONLY="$NODE_ONLY" >/dev/null
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" "${targets[@]}"
