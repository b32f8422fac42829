#!/usr/bin/env bash
# Many of our nodes in time: one signal through 2, 4, 8 and 16 quillary-node processes in one
# audio graph, the last node's clock skewed (run by hand; ./test.sh never runs it):
#   bench/sync/array_in_time.sh [--nodes N,N,...] [--settle S] [--measure S] [--ppm P]
#   (defaults 2,4,8,16; 15; 30; +100)
# Per array size it prints the spread between the earliest and the latest speaker per 1 s window
# (the worst pair) as median, p99 and maximum, the skewed node against the first, each node's CPU
# share (busiest and median) and the host's sending thread's; the goal is the worst pair's p99 at
# most 10 µs up to 8 nodes and 15 µs at 16 (the exit status is 1 when a size misses it).
# It needs the build of ./test.sh (build/) and PipeWire's tools (pw-cli, pw-link).
#
# In a temporary folder it starts the private PipeWire graph of the PipeWire tests (48 kHz,
# quantum 512), sixteen mono sinks array-1 … array-16, a sixteen-channel sink array-rec whose
# channels take the sinks' monitors, and a sink nobody records that drives the graph (so that
# every recorded monitor carries the cycle it was given, as in side_by_side.sh). Then
# build/bench/sync_array_in_time starts the nodes, streams to them with the host's node sender,
# records array-rec and prints the table. Everything it started is stopped on the way out and the
# folder removed (kept, with every program's log, when the measurement fails or keep_logs=1).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUILLARY_BUILD_DIR:-$root/build}
tool=$build/bench/sync_array_in_time
speakers=16

if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "array in time: no build in $build (run ./test.sh first)" >&2
  exit 1
fi
cmake --build "$build" -j3 --target sync_array_in_time >/dev/null || exit 1

work=$(mktemp -d /tmp/quillary-array.XXXXXX)
# shellcheck source=bench/sync/graph.sh
source "$root/bench/sync/graph.sh"
cleanup() {
  graph_stop "array in time"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

graph_start

positions=""
links=()
for ((i = 1; i <= speakers; ++i)); do
  sink "array-$i" "Speaker $i" 1 MONO "" || exit 1
  positions+="AUX$((i - 1)) "
  links+=("array-$i:monitor_MONO" "array-rec:playback_AUX$((i - 1))")
done
sink array-rec "Recording" "$speakers" "$positions" "" || exit 1
sink array-clock "Graph clock" 1 MONO "priority.driver=100000" || exit 1
links+=(array-rec:monitor_AUX0 array-clock:playback_MONO)
if ! link_all "${links[@]}"; then
  echo "array in time: could not link the speakers' monitors into array-rec" >&2
  exit 1
fi

echo "array in time: graph 48 kHz, quantum 512 frames; load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
"$tool" --record array-rec --speakers array- --log-dir "$work" "$@" 2>"$work/array_in_time.log"
status=$?
if ((status != 0)); then
  keep_logs=1
  tail -n 40 "$work/array_in_time.log" >&2
fi
exit "$status"
