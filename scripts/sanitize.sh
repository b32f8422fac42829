#!/usr/bin/env bash
# Builds the tree with sanitizers into a folder of its own and runs the whole suite there:
#   scripts/sanitize.sh                     # AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)
#   scripts/sanitize.sh thread              # ThreadSanitizer (build-tsan)
#   scripts/sanitize.sh thread -R nodes     # further arguments go to ctest
#   scripts/sanitize.sh thread soak         # the program and the node alone, then the quick soak
#                                           # (scripts/soak.sh --quick; further arguments go to it)
#   scripts/sanitize.sh thread node         # the node build (-DQUILLARY_NODE_ONLY=ON, build-tsan-node)
#                                           # and its whole suite, the node playing into PipeWire too
#   scripts/sanitize.sh thread node soak 90 # the node build's program playing a stream into the
#                                           # private PipeWire daemon for 90 s more (the default)
# Not part of ./test.sh. The allocation interposer is a stub in these builds, so the
# allocation-count tests skip there; any sanitizer report fails the test that made it.
# ThreadSanitizer reads scripts/tsan-suppressions.txt (the uninstrumented Qt and bus libraries only),
# LeakSanitizer scripts/lsan-suppressions.txt (leaks inside system libraries only).
# Memory: under ThreadSanitizer launch.layout_eval (-C Golden) peaks near 15 GB and the harness
# gate near 5 GB; on a machine with less than about 24 GB run them apart from other heavy work.
set -euo pipefail
cd "$(dirname "$0")/.."
SANITIZE=${1:-address,undefined}
shift || true
if [[ $SANITIZE == thread ]]; then default_dir=build-tsan; else default_dir=build-asan; fi
node_only=OFF
if [[ ${1:-} == node ]]; then
  shift
  node_only=ON
  default_dir=$default_dir-node
fi
BUILD_DIR=${BUILD_DIR:-$default_dir}
# The timeout of tests that set none (the gtest programs' tests) only stops a hang: the golden
# harness cases run for more than 25 minutes under ThreadSanitizer on a loaded machine.
if [[ $SANITIZE == thread ]]; then
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt ${TSAN_OPTIONS:-}"
  timeout=4800
else
  export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt print_suppressions=0 ${LSAN_OPTIONS:-}"
  timeout=1800
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLARY_SANITIZE="$SANITIZE" \
      -DQUILLARY_BUILD_BENCH=OFF -DQUILLARY_NODE_ONLY="$node_only" >/dev/null
if [[ $node_only == ON && ${1:-} == soak ]]; then
  # The node's PipeWire test on the test fixture's daemon, kept playing past its first check.
  seconds=${2:-90}
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target quillary-node nodeprog_tests
  pw=$PWD/$BUILD_DIR/pipewire-test
  tests/pipewire/pw_daemon.sh start "$pw"
  trap 'tests/pipewire/pw_daemon.sh stop "$pw"' EXIT
  QUILLARY_AUDIO=pipewire PIPEWIRE_RUNTIME_DIR=$pw/runtime XDG_RUNTIME_DIR=$pw/runtime \
    QUILLARY_NODE_SOAK_SECONDS=$seconds "$BUILD_DIR/tests/nodeprog_tests" --gtest_also_run_disabled_tests \
    --gtest_filter='DISABLED_node_program_PipeWire.*'
  exit
fi
if [[ ${1:-} == soak ]]; then
  # The soak's own tools (a client and the stand-in for logind) come from the normal build.
  shift
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target quillary quillary-node
  QUILLARY=$PWD/$BUILD_DIR/quillary QUILLARY_NODE=$PWD/$BUILD_DIR/quillary-node exec scripts/soak.sh --quick "$@"
fi
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"${JOBS:-$(nproc)}" --timeout "$timeout" "$@"
