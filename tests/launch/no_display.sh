#!/usr/bin/env bash
# The normal start on a machine without a display: DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM
# are removed, so the program picks Qt's offscreen platform itself. It must come up (the launch
# event), stay up, and end with status 0 on SIGTERM; a crash-test child in the same environment
# still dies by SIGSEGV with its report. Usage: no_display.sh <quillary>
set -uo pipefail
exe=$1
here=$(dirname "$0")
fail() { echo "FAIL: $*"; exit 1; }
scratch=$(mktemp -d)
pid=
cleanup() { [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT
mkdir -p "$scratch"/{config,data,home,runtime}
chmod 700 "$scratch/runtime"

env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$scratch/config" \
  XDG_DATA_HOME="$scratch/data" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
  "$exe" >"$scratch/out.txt" 2>"$scratch/err.txt" &
pid=$!
events=$scratch/data/Quillary/events.log
for _ in $(seq 400); do
  grep -q "launched pid $pid" "$events" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "ended before its launch event; stderr: $(cat "$scratch/err.txt")"
  sleep 0.05
done
grep -q "launched pid $pid" "$events" 2>/dev/null || fail "no launch event; stderr: $(cat "$scratch/err.txt")"
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "did not stay up; stderr: $(cat "$scratch/err.txt")"
kill -TERM "$pid"
wait "$pid"
status=$?
pid=
((status == 0)) || fail "exit status $status after SIGTERM; stderr: $(cat "$scratch/err.txt")"
echo "normal start without a display: up, status 0 on SIGTERM"

env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$here/crash_test.sh" "$exe" segv || fail "crash-test child"
echo "PASS"
