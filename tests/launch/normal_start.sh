#!/usr/bin/env bash
# The normal start, headless: starts the executable in the background with private settings,
# support and runtime folders (the rest of the launch environment comes from CTest), then checks
#   - the first event-log line: kind "lifecycle", no uid, "launched pid <pid>", {"pid": <pid>};
#   - SIGTERM ends it with status 0 and "lifecycle.log" holds "launched pid <pid>" then
#     "signal 15 (kill/logout)";
#   - a crash report placed beforehand brings the "failure" event of the crash notice after 2.5 s;
#   - with FACE_SMOKE=0 the normal start runs too, but as a test process: no "lifecycle.log";
#   - standard output gives the phone remote's address with its token on the port the remote got;
#     GET /state there answers 200 with the state document, and 401 without the token;
#   - a first start where every settings write fails (the settings folder is a file): the link's
#     line is followed by the warning that it lasts only until quit, the phone's state document
#     says "unsaved" and the window's notice is shown (its "failure" event); a normal start
#     gives neither.
set -uo pipefail
exe=$1
# A GET address signed with a token (the link carries it in its fragment, never sent):
# signed URL TOKEN.
sign=$(cd "$(dirname "$0")/../.." && pwd)/scripts/remote-sign.py
signed() { QUILLARY_REMOTE_TOKEN=$2 "$sign" --url "$1"; }
fail() { echo "FAIL: $*"; exit 1; }
# What the program of the current start printed, for a failure's message.
printed() { printf '\n--- stdout ---\n%s\n--- stderr ---\n%s' "$(cat "$out" 2>/dev/null)" "$(cat "${out%/*}/stderr.txt" 2>/dev/null)"; }

scratch=$(mktemp -d)
pid=
cleanup() { [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT

# One start in folder $1 with extra variables after it; sets pid and out.
start() {
  local dir=$1; shift
  mkdir -p "$dir"/{config,data,home,runtime}
  chmod 700 "$dir/runtime"
  out=$dir/stdout.txt
  env XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    QT_QPA_PLATFORM=offscreen "$@" "$exe" >"$out" 2>"$dir/stderr.txt" &
  pid=$!
}
wait_for() {  # file, pattern, seconds
  for _ in $(seq $(($3 * 20))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
stop() {  # expects status 0
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  pid=
  ((status == 0)) || fail "exit status $status after SIGTERM$(printed)"
}

# 1. The launch event, SIGTERM and the lifecycle log.
run=$scratch/run
start "$run"
events=$run/data/Quillary/events.log
wait_for "$events" "launched pid" 20 || fail "no launch event$(printed)"
first=$(head -n 1 "$events")
expected="\"kind\":\"lifecycle\",\"uid\":null,\"text\":\"launched pid $pid\",\"n\":{\"pid\":$pid}}"
[[ $first == *"$expected" ]] || fail "first event line: $first$(printed)"
echo "launch event: $first"

# The phone remote: its address on standard output, then GET /state with and without the token.
# The wait is for the very line parsed below: "Phone remote: not available: ..." is not it.
wait_for "$out" "Phone remote: http" 20 || fail "no phone remote link$(printed)"
url=$(grep -o 'Phone remote: http://[^ ]*' "$out" | head -n 1)
url=${url#Phone remote: }
[[ $url =~ ^http://([^/:]+):([0-9]+)/#t=([0-9a-f]+)$ ]] || fail "remote address: $url$(printed)"
host=${BASH_REMATCH[1]} port=${BASH_REMATCH[2]} token=${BASH_REMATCH[3]}
((port > 0 && port != 41110)) || fail "remote port $port (asked for any free port)$(printed)"
wait_for "$out" "Ctrl-C stops it." 10 || fail "no way out told$(printed)"
body=$run/state.json
status=$(curl -s -m 10 -o "$body" -w '%{http_code}' "$(signed "http://$host:$port/state" "$token")") || fail "GET /state: curl failed"
((status == 200)) || fail "GET /state with the token: $status"
state=$(cat "$body")
[[ $state == "{"*"\"speakers\":["* ]] || fail "state document without a speakers list: ${state:0:300}"
grep -q '"Built-in Speakers"' "$body" || fail "state document does not list the simulated speakers: ${state:0:300}"
echo "state document lists the simulated speakers"
status=$(curl -s -m 10 -o /dev/null -w '%{http_code}' "http://$host:$port/state") || fail "GET /state: curl failed"
((status == 401)) || fail "GET /state without the token: $status"
echo "phone remote: $host:$port, /state 200 with the token, 401 without"
grep -q "lasts only until Quillary quits" "$out" && fail "a start that saves its settings warns that the link will not last"
grep -q "Settings can't be saved" "$body" && fail "a start that saves its settings says they cannot be saved"
started=$pid
stop
lifecycle=$run/data/Quillary/lifecycle.log
grep -q " launched pid $started\$" "$lifecycle" || fail "no launch line in lifecycle.log"
tail -n 1 "$lifecycle" | grep -q " signal 15 (kill/logout)\$" || fail "lifecycle.log ends: $(tail -n 1 "$lifecycle")"
echo "lifecycle: $(tr '\n' '|' <"$lifecycle")"

# 2. A waiting crash report: the failure toast's event 2.5 s after the start.
crash=$scratch/crash
mkdir -p "$crash/data/Quillary/crashes"
printf 'A crash report.\n' >"$crash/data/Quillary/crashes/crash-0000000001-test.txt"
start "$crash"
wait_for "$crash/data/Quillary/events.log" '"kind":"failure","uid":null,"text":"Quillary crashed last time. Send the report?"' 20 ||
  fail "no crash notice event"
echo "crash notice: shown"
stop

# 3. FACE_SMOKE=0: the normal start of a test process.
smoke=$scratch/smoke
start "$smoke" FACE_SMOKE=0
wait_for "$smoke/data/Quillary/events.log" "launched pid $pid" 20 || fail "FACE_SMOKE=0: no launch event"
stop
[[ ! -e $smoke/data/Quillary/lifecycle.log ]] || fail "FACE_SMOKE=0 wrote lifecycle.log"
echo "FACE_SMOKE=0: normal start, no lifecycle.log"

# 4. A first start with every settings write failing: the settings folder is a file.
full=$scratch/full
mkdir -p "$full"
: >"$full/settings-blocked"
start "$full" QUILLARY_CONFIG_DIR="$full/settings-blocked"
wait_for "$out" "Ctrl-C stops it." 20 || fail "full: no phone remote link; stdout: $(cat "$out")"
grep -A1 "^Phone remote: " "$out" | tail -n 1 | grep -q "^This link lasts only until Quillary quits" ||
  fail "full: no warning under the link; stdout: $(cat "$out")"
url=$(grep -o 'Phone remote: http://[^ ]*' "$out" | head -n 1)
url=${url#Phone remote: }
[[ $url =~ ^http://([^/:]+):([0-9]+)/#t=([0-9a-f]+)$ ]] || fail "full: remote address: $url"
state_url="http://${BASH_REMATCH[1]}:${BASH_REMATCH[2]}/state" full_token=${BASH_REMATCH[3]}
unsaved=
polled=$SECONDS
while ((SECONDS - polled < 20)); do
  curl -s -m 2 -o "$full/state.json" "$(signed "$state_url" "$full_token")" && grep -q '"unsaved":"Settings can'"'"'t be saved' "$full/state.json" &&
    unsaved=yes && break
  sleep 0.05
done
[[ -n $unsaved ]] || fail "full: the state document never says unsaved: $(head -c 300 "$full/state.json")"
wait_for "$full/data/Quillary/events.log" '"kind":"failure","uid":null,"text":"Settings can'"'"'t be saved' 20 ||
  fail "full: no notice in the window (no failure event)"
echo "full: warning under the link, unsaved on the phone, notice in the window"
stop
echo "PASS"
