#!/usr/bin/env bash
# FACE_SMOKE=3 on a free port chosen here, with private settings, support and runtime folders
# (the rest of the launch environment comes from CTest). Checks
#   - the first line: "FACE_SMOKE: :<port> token <t> face … assets … seeded live=true
#     title=Sample Song art=true nodes=127.0.0.1";
#   - during the run, GET /face/state with the token answers 200 with the canned title;
#   - after the run, "FACE_SMOKE: done live=true title=Sample Song" and exit status 0.
set -uo pipefail
exe=$1
fail() { echo "FAIL: $*"; exit 1; }

scratch=$(mktemp -d)
pid=
cleanup() { [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT

# A port no socket uses now, picked at random above the usual service ports.
port=
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 20000))
  if [[ -z $(ss -Htan "( sport = :$candidate )") ]]; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || fail "no free port"

mkdir -p "$scratch"/{config,data,home,runtime}
chmod 700 "$scratch/runtime"
out=$scratch/stdout.txt
env XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" HOME="$scratch/home" \
  XDG_RUNTIME_DIR="$scratch/runtime" FACE_SMOKE=3 TWK_REMOTE_PORT="$port" "$exe" >"$out" 2>"$scratch/stderr.txt" &
pid=$!

for _ in $(seq 200); do
  [[ -s $out ]] && break
  sleep 0.05
done
first=$(head -n 1 "$out")
echo "first line: $first"
pattern="^FACE_SMOKE: :$port token ([0-9a-f]+) face [^ ]+ assets [^ ]+ seeded live=true title=Sample Song art=true nodes=127\\.0\\.0\\.1$"
[[ $first =~ $pattern ]] || fail "first line: $first; stderr: $(cat "$scratch/stderr.txt")"
token=${BASH_REMATCH[1]}

sign=$(cd "$(dirname "$0")/../.." && pwd)/scripts/remote-sign.py
state=$(curl -s -m 5 -w '\n%{http_code}' "$(QUILLARY_REMOTE_TOKEN=$token "$sign" --url "http://127.0.0.1:$port/face/state")")
code=${state##*$'\n'}
[[ $code == 200 ]] || fail "GET /face/state answered $code"
[[ $state == *'"title":"Sample Song"'* ]] || fail "face state: ${state%$'\n'*}"
echo "face state: 200 with the canned title"

wait "$pid"
status=$?
pid=
((status == 0)) || fail "exit status $status"
last=$(tail -n 1 "$out")
[[ $last == "FACE_SMOKE: done live=true title=Sample Song" ]] || fail "last line: $last"
echo "PASS: $last"
