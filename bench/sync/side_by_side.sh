#!/usr/bin/env bash
# Two-speaker sync of our nodes and of Snapcast, measured side by side in one audio graph, in one
# run, with one signal (run by hand; ./test.sh never runs it):
#   bench/sync/side_by_side.sh [--settle S] [--measure S] [--ppm P,P,...]   (defaults 15, 60 and 100)
#                              [--link PROFILE[,PROFILE]] [--link-seed N]   (clean, home-wifi, busy-wifi, queued-wifi,
#                                                                          stalling-wifi, unmarked-wifi, powersave-wifi,
#                                                                          step-wifi, twohop-wifi; two: node 1's, node 2's)
#                              [--relay-cpus A,B]   (node 1's relay threads on CPU A, node 2's on B)
# A phase with even clocks, then one per skew of --ppm (the second of our nodes' clocks that many
# ppm fast; negative: slow), each in the same graph. Per phase the goal is checked: our pair's p99
# at most 10 µs (5 µs with even clocks) over every 1 s window from the first, its signed median
# within ±2 µs, and our nodes' CPU share at most the other system's busier client's with its half
# of the pulse server it plays through; the exit status is 1 when a phase misses it.
# It needs the build of ./test.sh (build/) and the bench packages (scripts/deps.sh bench, which it
# runs: it installs snapserver, snapclient, pipewire-pulse and pulseaudio-utils when missing).
#
# In a temporary folder it starts the private PipeWire graph of the PipeWire tests (its own
# runtime folder, HOME and XDG folders; dbus, pipewire, wireplumber; 48 kHz, quantum 512) plus
# pipewire-pulse, four mono sinks sync-a … sync-d and a four-channel sink sync-rec whose channels
# take the four sinks' monitors. Snapcast: snapserver on loopback (free ports, its config and data
# in the folder) reading a pipe, two snapclients (host ids sync-a and sync-b) playing through the
# pulse server into A and B. Ours: build/bench/sync_side_by_side streams with the host's node
# sender to two quillary-node processes (--output device, default playout delay) playing into C
# and D; it also writes the same signal into Snapcast's pipe, records sync-rec and prints the table.
# With --link, each of our nodes sits behind its own user-space relay on loopback (LinkRelay, the
# profiles in tests/support/WifiLink.hpp: delay, jitter with a long tail, losses in bursts, stalls,
# reordering, duplicates, seeded by --link-seed and the phase) and gets the profile's jitter margin
# (--link clean,queued-wifi: node 1 behind a clean relay, node 2 behind a queued one); the table
# then also gives per node the healed, concealed and dropped frames (beside the packets none of
# whose sends came in time), the holes the recording shows beside those the host's status poller
# counted, interval by interval between its replies, and those the room-health record took, the
# longest hole, the fit's error against the node's true clock, and per stall how long after it the
# pair was back within 10 µs; the pair's goal is twice the loopback one, and where a node's link
# makes every datagram wait (queued-wifi) p99 300 µs (500 skewed) and a signed median within 100 µs
# (200 with one node on such a link). Snapcast's clients then reach their server each through a TCP
# relay of the same profile and seed (build/bench/sync_tcp_relay: client A behind node 1's profile,
# B behind node 2's; what the link loses TCP sends again a retransmission timeout later, and the
# bytes behind it wait), so both systems meet the same link; its stalls run on from the start of
# the script (A's first 20 s in, B's half a stall period later), ours from each phase's. The
# host's margin check runs each second as the engine runs it (a stall the node reports raises the
# pair's margin while it plays), and per phase the table counts each node's silences after its
# first stall beside Snapcast's speakers' silences.
# Everything it started is stopped by pid on the way out and the folder removed (kept, with every
# program's log, when the measurement fails or keep_logs=1 is in the environment).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUILLARY_BUILD_DIR:-$root/build}
tool=$build/bench/sync_side_by_side

"$root/scripts/deps.sh" bench || exit 1
if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "side by side: no build in $build (run ./test.sh first)" >&2
  exit 1
fi
cmake --build "$build" -j3 --target sync_side_by_side sync_tcp_relay >/dev/null || exit 1

# The link and its seed, when given: Snapcast's clients go behind relays of the same.
link="" link_seed=1
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; ++i)); do
  case ${args[i]} in
    --link) link=${args[i + 1]} ;;
    --link-seed) link_seed=${args[i + 1]} ;;
  esac
done

work=$(mktemp -d /tmp/quillary-sync.XXXXXX)
# shellcheck source=bench/sync/graph.sh
source "$root/bench/sync/graph.sh"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do kill -TERM "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  graph_stop "side by side"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

graph_start

pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
pids+=($!)
pulse_pid=$!
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
if ! pactl info >/dev/null 2>&1; then
  echo "side by side: pipewire-pulse did not answer" >&2
  exit 1
fi

# Every null sink can drive the graph, and the driving sink's monitor carries what it was given
# one cycle earlier than its followers' do. So a sink nobody records, sync-clock (the highest
# driver priority, linked in after the recording sink), drives the graph: the four speakers and
# sync-rec are all followers, and their monitors carry the cycle they were given.
for s in a b c d; do sink "sync-$s" "Speaker ${s^^}" 1 MONO "" || exit 1; done
sink sync-rec "Recording" 4 "AUX0 AUX1 AUX2 AUX3" "" || exit 1
sink sync-clock "Graph clock" 1 MONO "priority.driver=100000" || exit 1
links=(sync-a:monitor_MONO sync-rec:playback_AUX0 sync-b:monitor_MONO sync-rec:playback_AUX1
  sync-c:monitor_MONO sync-rec:playback_AUX2 sync-d:monitor_MONO sync-rec:playback_AUX3
  sync-rec:monitor_AUX0 sync-clock:playback_MONO)
if ! link_all "${links[@]}"; then
  echo "side by side: could not link the speakers' monitors into sync-rec" >&2
  exit 1
fi

free_port() {  # a loopback TCP port nobody listens on (and none of those handed out before)
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    [[ " ${ports_taken:-} " == *" $port "* ]] && continue
    ss -Htln "sport = :$port" | grep -q . && continue
    ports_taken="${ports_taken:-} $port"
    echo "$port"
    return
  done
}
stream_port=$(free_port)
control_port=$(free_port)
mkdir -p "$work/snapserver"
mkfifo "$work/snapfifo"
# The script holds the pipe open for writing from the start, so the server never reads an end of
# file (and keeps it open) before the measurement's writer comes. Children do not inherit it.
exec 3<>"$work/snapfifo"
cat >"$work/snapserver.conf" <<CONF
[server]
datadir = $work/snapserver
[http]
enabled = false
[tcp]
bind_to_address = 127.0.0.1
port = $control_port
[stream]
bind_to_address = 127.0.0.1
port = $stream_port
source = pipe://$work/snapfifo?name=sync&mode=read&sampleformat=48000:16:2
[logging]
sink = stderr
CONF
snapserver -c "$work/snapserver.conf" >"$work/snapserver.log" 2>&1 3>&- &
pids+=($!)
for _ in $(seq 100); do ss -Htln "sport = :$stream_port" | grep -q . && break; sleep 0.1; done

# With --link, each client's own relay of its node's profile (the second profile for B when two
# are given); the relay says its port on its first line.
client_ports=("$stream_port" "$stream_port")
if [[ -n $link ]]; then
  profiles=("${link%%,*}" "${link##*,}")
  for n in 0 1; do
    "$build/bench/sync_tcp_relay" --to "$stream_port" --link "${profiles[n]}" --seed "$((link_seed * 1000 + 500 + n))" \
      --first-stall-s 20 --stagger "$((n * 5))" >"$work/tcp-relay-$n.port" 2>"$work/tcp-relay-$n.log" 3>&- &
    pids+=($!)
    for _ in $(seq 100); do grep -q '^port ' "$work/tcp-relay-$n.port" && break; sleep 0.1; done
    client_ports[n]=$(sed -n 's/^port //p' "$work/tcp-relay-$n.port")
    if [[ -z ${client_ports[n]} ]]; then
      echo "side by side: the TCP relay of ${profiles[n]} did not start" >&2
      exit 1
    fi
  done
  echo "side by side: Snapcast's clients A and B behind TCP relays of ${profiles[0]} and ${profiles[1]} (ports ${client_ports[*]})"
fi

clients=()
for s in a b; do
  snapclient -h 127.0.0.1 -p "${client_ports[$([[ $s == a ]] && echo 0 || echo 1)]}" --hostID "sync-$s" --instance "$([[ $s == a ]] && echo 1 || echo 2)" \
    --player pulse -s "sync-$s" --logsink stderr >"$work/snapclient-$s.log" 2>&1 3>&- &
  pids+=($!)
  clients+=($!)
done

echo "side by side: graph 48 kHz, quantum 512 frames; load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
"$tool" --fifo "$work/snapfifo" --snapclient-pids "${clients[0]},${clients[1]}" --pulse-pid "$pulse_pid" \
  --log-dir "$work" "$@" \
  2>"$work/side_by_side.log" 3>&-
status=$?
if ((status != 0)); then
  keep_logs=1
  cat "$work/side_by_side.log" >&2
fi
exit "$status"
