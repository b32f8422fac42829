#!/usr/bin/env bash
# FACE_SMOKE=10 on a free port chosen here, with private settings, support and runtime folders
# (the rest of the launch environment comes from CTest). Checks
#   - the first line: "FACE_SMOKE: :<port> token <t> face … assets … seeded live=true
#     title=Sample Song art=true nodes=127.0.0.1";
#   - the program listens on the port, and during the run GET /face/state with the token
#     answers 200 with the canned title;
#   - after the run, "FACE_SMOKE: done live=true title=Sample Song" and exit status 0.
# The port is picked below the kernel's ephemeral range, where no outgoing connection of another
# process is given it; a port another process still takes between the pick and the program's
# listen (the program then runs on without a server) is given up and the run made again on
# another, at most three times.
set -uo pipefail
exe=$1
fail() { echo "FAIL: $*"; exit 1; }

scratch=$(mktemp -d)
pid=
cleanup() { [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT

# Ports from 20000 up to the first ephemeral one (the whole old range where that is too narrow).
ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
low=20000 span=$((ephemeral - 20000))
((span >= 1000)) || span=20000

pick_port() {
  local candidate
  for _ in $(seq 50); do
    candidate=$((low + RANDOM % span))
    if [[ -z $(ss -Htan "( sport = :$candidate )") ]]; then
      echo "$candidate"
      return
    fi
  done
}

# The request must come while the run lasts. On a machine at a 1-minute load of 36 the steps from
# the first line to the answer (reading the line, the listen check, signing against the program's
# clock, curl) took 3-4 s, and the interpreter's start alone 2-5 s more; so the run lasts 10 s,
# and the request is signed by scripts/remote-sign.py loaded before the program starts, which
# signs once it reads the token and the address on its input.
sign=$(cd "$(dirname "$0")/../.." && pwd)/scripts/remote-sign.py
coproc SIGNER {
  python3 -c '
import os, runpy, sys
signer = runpy.run_path(sys.argv[1], run_name="remote_sign")
print("ready", flush=True)
token, url = sys.stdin.readline().split()
os.environ["QUILLARY_REMOTE_TOKEN"] = token
sys.exit(signer["main"](["remote-sign.py", "--url", url]))
' "$sign" 2>"$scratch/sign.txt"
}
read -r -t 30 ready <&"${SIGNER[0]}"
[[ ${ready:-} == ready ]] || fail "the signer did not start: $(cat "$scratch/sign.txt")"
pattern_of() {
  echo "^FACE_SMOKE: :$1 token ([0-9a-f]+) face [^ ]+ assets [^ ]+ seeded live=true title=Sample Song art=true nodes=127\\.0\\.0\\.1$"
}

for attempt in 1 2 3; do
  port=$(pick_port)
  [[ -n $port ]] || fail "no free port"
  rm -rf "$scratch"/{config,data,home,runtime}
  mkdir -p "$scratch"/{config,data,home,runtime}
  chmod 700 "$scratch/runtime"
  out=$scratch/stdout.txt
  env XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" HOME="$scratch/home" \
    XDG_RUNTIME_DIR="$scratch/runtime" FACE_SMOKE=10 TWK_REMOTE_PORT="$port" "$exe" >"$out" 2>"$scratch/stderr.txt" &
  pid=$!

  # The first line, for as long as the program runs (at most 30 s on a loaded machine).
  for _ in $(seq 600); do
    [[ -s $out ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  first=$(head -n 1 "$out")
  seen=$SECONDS
  echo "first line: $first"
  [[ $first =~ $(pattern_of "$port") ]] || fail "first line: $first; stderr: $(cat "$scratch/stderr.txt")"
  token=${BASH_REMATCH[1]}

  # The program listens before it prints that line; a port held by another socket is not ours.
  listeners=$(ss -Htlnp "( sport = :$port )")
  [[ $listeners == *"pid=$pid,"* ]] && break
  holders=$(ss -Htanp "( sport = :$port )")
  holders=${holders:-none that ss lists (a socket only bound is not listed)}
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
  ((attempt < 3)) || fail "the program does not listen on :$port; sockets on it: $holders"
  echo "port $port was taken before the program listened (sockets on it: $holders); again on another"
done

echo "$token http://127.0.0.1:$port/face/state" >&"${SIGNER[1]}"
read -r -t 30 signed <&"${SIGNER[0]}"
state=$(curl -s -m 5 -w '\n%{http_code}' "$signed")
code=${state##*$'\n'}
if [[ $code != 200 ]]; then
  running=ended
  kill -0 "$pid" 2>/dev/null && running="still running"
  fail "GET /face/state answered $code, $((SECONDS - seen)) s after the first line (the program: $running;" \
    "a 10 s run); signing said: $(cat "$scratch/sign.txt")"
fi
[[ $state == *'"title":"Sample Song"'* ]] || fail "face state: ${state%$'\n'*}"
echo "face state: 200 with the canned title"

wait "$pid"
status=$?
pid=
((status == 0)) || fail "exit status $status"
last=$(tail -n 1 "$out")
[[ $last == "FACE_SMOKE: done live=true title=Sample Song" ]] || fail "last line: $last"
echo "PASS: $last"
