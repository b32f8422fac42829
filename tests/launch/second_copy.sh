#!/usr/bin/env bash
# One copy at a time, and a phone link only from a copy that listens. Usage: second_copy.sh <quillary>
#   1. A first copy (offscreen, private folders) prints the link, the offscreen line and the way out.
#   2. A second copy with the same folders ends with status 0 after two lines: the first copy runs
#      without a display (no window came forward) and its link, the same as the first copy printed;
#      it leaves the first copy's settings as they were and the first copy running; the first copy
#      has written no Qt warning to standard error, also after being asked to come forward.
#   3. A copy with its own folders on the first copy's port prints no link: one line says why and
#      which variable moves the port; with no display either, nothing could control it, so it
#      says so and ends with status 1, promising nothing of the phone and no way out; its
#      lifecycle log's last line gives that reason for its end.
set -uo pipefail
exe=$1
fail() { echo "FAIL: $*"; exit 1; }
# What the copy whose files are named $1 printed, for a failure's message.
printed() { printf '\n--- stdout ---\n%s\n--- stderr ---\n%s' "$(cat "$scratch/$1.out" 2>/dev/null)" "$(cat "$scratch/$1.err" 2>/dev/null)"; }
scratch=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$scratch"; }
trap cleanup EXIT

# Starts a copy over folder $1 (its out/err files named $2) with extra variables after them.
start() {
  local dir=$1 name=$2; shift 2
  mkdir -p "$dir"/{config,data,home,runtime}
  chmod 700 "$dir/runtime"
  env XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    QT_QPA_PLATFORM=offscreen QUILLARY_REMOTE_PORT=0 "$@" "$exe" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  pid=$!
  pids+=("$pid")
}
wait_for() {  # file, pattern, seconds
  for _ in $(seq $(($3 * 20))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
settings() { (cd "$1/config" && find . -type f -exec md5sum {} + | sort); }

# 1.
home=$scratch/home1
start "$home" first
first=$pid
wait_for "$scratch/first.out" "Phone remote: http://" 30 || fail "no link$(printed first)"
wait_for "$scratch/first.out" "^No display: the window runs offscreen" 10 || fail "no offscreen line$(printed first)"
wait_for "$scratch/first.out" "^Ctrl-C stops it.$" 10 || fail "no way out told$(printed first)"
url=$(grep -o 'Phone remote: http://[^ ]*' "$scratch/first.out" | head -n 1)
[[ $url =~ :([0-9]+)/#t= ]] || fail "link: $url"
port=${BASH_REMATCH[1]}
echo "first copy: link on port $port, offscreen line"

# 2.
before=$(settings "$home")
start "$home" second
second=$pid
wait "$second"
status=$?
((status == 0)) || fail "second copy: status $status$(printed second)"
expected="Quillary is already running (pid $first) without a display (its window runs offscreen). This copy ends.
$url"
out=$(cat "$scratch/second.out")
[[ $out == "$expected" ]] || fail "second copy printed: $out"
[[ $(settings "$home") == "$before" ]] || fail "the first copy's settings changed"
kill -0 "$first" 2>/dev/null || fail "the first copy ended"
grep -q "single instance: pid $second yielded to running pid $first\$" "$home/data/Quillary/lifecycle.log" ||
  fail "no hand-over line in the lifecycle log"
sleep 0.5  # the first copy raises its window on its next loop turn
for noise in "does not support" XDG_RUNTIME_DIR QStandardPaths; do
  grep -q "$noise" "$scratch/first.err" && fail "Qt warning on standard error: $(grep "$noise" "$scratch/first.err")"
done
echo "second copy: status 0, no window claimed, the first copy's link; settings untouched; no Qt warnings from the first"

# 3.
start "$scratch/home2" busy QUILLARY_REMOTE_PORT="$port"
busy=$pid
wait "$busy"
status=$?
((status == 1)) || fail "a copy nothing can control: status $status$(printed busy)"
grep -q "^Phone remote: not available: cannot listen on port $port (" "$scratch/busy.out" ||
  fail "no reason for the missing link$(printed busy)"
grep -q "Set QUILLARY_REMOTE_PORT to another port" "$scratch/busy.out" || fail "the variable is not named"
grep -q "http://" "$scratch/busy.out" && fail "a copy that does not listen printed a link"
grep -q "^No display: the window runs offscreen and the phone remote is not available, so nothing could control this copy. It ends.$" \
  "$scratch/busy.out" || fail "no reason for the end$(printed busy)"
grep -q "The phone can" "$scratch/busy.out" && fail "a copy without its phone remote says what the phone can do"
grep -q "Ctrl-C" "$scratch/busy.out" && fail "a copy that ends tells how to stop it"
busylog=$(find "$scratch/home2" -name lifecycle.log | head -1)
[[ $(tail -1 "$busylog" 2>/dev/null) == *" clean terminate (nothing could control this copy: no display and no phone remote)" ]] ||
  fail "the lifecycle log does not give the copy's reason for ending: $(tail -1 "$busylog" 2>/dev/null)"
echo "busy port: status 1; $(grep '^Phone remote' "$scratch/busy.out")"
echo "PASS"
