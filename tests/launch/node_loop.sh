#!/usr/bin/env bash
# Runs the closed-loop node instrument (NODE_LOOP_TEST) against two quillary-node processes
# that this script starts on free loopback ports, and fails unless the instrument exits 0 with
# no FAIL line.
#
#   node_loop.sh QUILLARY QUILLARY_NODE SCENARIO
#
# SCENARIO: "threads" (one sender thread per node), "hub" (one hub thread), "keyed" (both nodes
# keyed, every stream signed) or "impaired" (node 2 is stopped with SIGSTOP for 6 s at the
# start of the hold and continued; it must be reported asleep, then awake, and end locked).
set -uo pipefail
exe=$1 node_exe=$2 scenario=$3

scratch=$(mktemp -d)
node_pids=()
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  for pid in "${node_pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null
    kill "$pid" 2>/dev/null
  done
  for pid in "${node_pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data HOME=$scratch/home
mkdir -p "$HOME"

hold=5 settle=2
env_args=(NODE_LOOP_TEST=1 NODE_LOOP_HOLD_S=$hold NODE_LOOP_SETTLE_S=$settle)
node_args=(--port 0 --bind 127.0.0.1 --no-ifs --no-mirror --output sim --playout-ms 250)
case $scenario in
  threads) env_args+=(NODE_LOOP_MULTIPLEX=0) ;;
  hub) env_args+=(NODE_LOOP_MULTIPLEX=1) ;;
  keyed)
    # A fresh random key for this run only, in an owner-only file for the nodes.
    key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    (umask 077 && printf '%s\n' "$key" >"$scratch/node.key")
    node_args+=(--key "$scratch/node.key")
    env_args+=(NODE_LOOP_KEY="$key")
    ;;
  impaired)
    hold=30
    env_args=(NODE_LOOP_TEST=1 NODE_LOOP_HOLD_S=$hold NODE_LOOP_SETTLE_S=$settle
              NODE_LOOP_IMPAIRED=2 NODE_LOOP_END_LOCKED=2 NODE_LOOP_SCENARIO=sigstop6)
    ;;
  *) echo "unknown scenario $scenario"; exit 2 ;;
esac

# Two nodes on free ports; each prints its address on its start line.
ports=()
for i in 1 2; do
  "$node_exe" "${node_args[@]}" >"$scratch/node$i.out" 2>"$scratch/node$i.err" &
  node_pids+=($!)
done
for i in 1 2; do
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^quillary-node started audio=127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$scratch/node$i.out")
    [[ -n $port ]] && break
    sleep 0.1
  done
  if [[ -z $port ]]; then
    echo "node $i did not start:"; cat "$scratch/node$i.err"; exit 1
  fi
  ports+=("$port")
done
env_args+=(NODE_LOOP_HOSTS="127.0.0.1:${ports[0]},127.0.0.1:${ports[1]}")

out=$scratch/report.txt
env "${env_args[@]}" "$exe" >"$out" 2>"$scratch/stderr.txt" &
app_pid=$!

if [[ $scenario == impaired ]]; then
  # At the start of the hold: stop node 2 for 6 s, then let it go on.
  until grep -q '^  settling ' "$out" 2>/dev/null; do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$app_pid" 2>/dev/null; then
    sleep "$settle"
    echo "test: SIGSTOP node 2 for 6 s" >>"$scratch/driver.txt"
    kill -STOP "${node_pids[1]}"
    sleep 6
    kill -CONT "${node_pids[1]}"
    echo "test: SIGCONT node 2" >>"$scratch/driver.txt"
  fi
fi

wait "$app_pid"
status=$?
app_pid=
cat "$out"
[[ -s $scratch/driver.txt ]] && cat "$scratch/driver.txt"
[[ -s $scratch/stderr.txt ]] && sed 's/^/stderr: /' "$scratch/stderr.txt"
fail=0
if ((status != 0)); then echo "exit status $status"; fail=1; fi
if grep -qE '(^|[[:space:]])FAIL([[:space:]:]|$)' "$out"; then echo "report has FAIL lines"; fail=1; fi
if ! grep -q '^RESULT: NODE_LOOP PASS' "$out"; then echo "no PASS line"; fail=1; fi
if [[ $scenario == impaired ]]; then
  # The sleep and the wake of node 2, told by the lifecycle tick during the hold.
  grep -q 'net:loop1 went quiet and is resting' "$out" || { echo "no sleep notice for net:loop1"; fail=1; }
  grep -q 'net:loop1 is back and playing again' "$out" || { echo "no wake notice for net:loop1"; fail=1; }
  grep -q 'net:loop1: OBSERVED (impaired) .*ends locked: yes' "$out" || { echo "net:loop1 does not end locked"; fail=1; }
fi
if ((fail)); then
  for i in 1 2; do sed "s/^/node$i: /" "$scratch/node$i.err" | tail -20; done
fi
exit $fail
