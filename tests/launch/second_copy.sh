#!/usr/bin/env bash
# One copy at a time, and a phone link only from a copy that listens. Usage: second_copy.sh <quillary>
#   1. A first copy (offscreen, private folders) prints the offscreen line and the link.
#   2. A second copy with the same folders ends with status 0 and exactly one line, prints no
#      link, leaves the first copy's settings as they were and the first copy running; the first
#      copy has written no Qt warning to standard error, also after bringing its window forward.
#   3. A copy with its own folders on the first copy's port prints no link: one line says why and
#      which variable moves the port, and its offscreen line promises nothing of the phone.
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
url=$(grep -o 'Phone remote: http://[^ ]*' "$scratch/first.out" | head -n 1)
[[ $url =~ :([0-9]+)/\?t= ]] || fail "link: $url"
port=${BASH_REMATCH[1]}
echo "first copy: link on port $port, offscreen line"

# 2.
before=$(settings "$home")
start "$home" second
second=$pid
wait "$second"
status=$?
((status == 0)) || fail "second copy: status $status$(printed second)"
out=$(cat "$scratch/second.out")
[[ $out == "Quillary is already running (pid $first): brought its window forward. This copy ends." ]] ||
  fail "second copy printed: $out"
[[ $(wc -l <"$scratch/second.out") -eq 1 ]] || fail "second copy printed more than one line"
[[ $(settings "$home") == "$before" ]] || fail "the first copy's settings changed"
kill -0 "$first" 2>/dev/null || fail "the first copy ended"
grep -q "single instance: pid $second yielded to running pid $first\$" "$home/data/Quillary/lifecycle.log" ||
  fail "no hand-over line in the lifecycle log"
sleep 0.5  # the first copy raises its window on its next loop turn
for noise in "does not support" XDG_RUNTIME_DIR QStandardPaths; do
  grep -q "$noise" "$scratch/first.err" && fail "Qt warning on standard error: $(grep "$noise" "$scratch/first.err")"
done
echo "second copy: status 0, one line, settings untouched; no Qt warnings from the first"

# 3.
start "$scratch/home2" busy QUILLARY_REMOTE_PORT="$port"
wait_for "$scratch/busy.out" "^Phone remote: not available: cannot listen on port $port (" 30 ||
  fail "no reason for the missing link$(printed busy)"
grep -q "Set QUILLARY_REMOTE_PORT to another port" "$scratch/busy.out" || fail "the variable is not named"
grep -q "http://" "$scratch/busy.out" && fail "a copy that does not listen printed a link"
wait_for "$scratch/busy.out" "^No display: the window runs offscreen and the phone remote is not available" 10 ||
  fail "the offscreen line does not say the phone remote is missing$(printed busy)"
grep -q "The phone can" "$scratch/busy.out" && fail "a copy without its phone remote says what the phone can do"
echo "busy port: $(grep '^Phone remote' "$scratch/busy.out")"
echo "PASS"
