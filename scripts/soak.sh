#!/usr/bin/env bash
# The soak: the real program and two to four real nodes live through what a household does, on a
# seeded schedule, for a given time; every sample records the program's and each node's memory,
# threads, descriptors and CPU, the settings' validity, the lifecycle log's and the written files'
# size, and the nodes' counters as the phone sees them. At the end it checks that every change the
# phone made is in the settings and that nothing crashed, prints one table and draws a plot.
#
#   scripts/soak.sh [--quick] [--minutes N] [--seed N] [--nodes 2..4] [--audio auto|sim|pipewire]
#                   [--out DIR] [--sample-seconds N]
#   scripts/soak.sh --churn SECONDS [--addresses N] [--out DIR]   (CHURN_THREADS, CHURN_CPUS: below)
#   scripts/soak.sh --cycles N [--nodes 2..4] [--audio auto|sim|pipewire] [--out DIR]
#
# --quick is 5 minutes (samples every 20 s); the default is 60 minutes (samples every minute).
# --audio auto uses a private PipeWire graph (tests/pipewire/pw_daemon.sh) when PipeWire is
# installed, else the simulated audio system. --churn runs only the churn measurement: the program
# idles, then 1,000 addresses (--addresses) churn young tokenless heads for SECONDS, then it idles
# for a minute; RSS is sampled every 5 s. --cycles runs only the start/stop measurement: with the
# nodes up and the array playing, the phone stops and starts the array N times, and the program's
# RSS, threads and descriptors are recorded after each start (cycles.tsv).
#
# The programs come from BUILD_DIR (default build): QUILLARY and QUILLARY_NODE override them (a
# sanitizer build's, or an older build's for a before-and-after). The soak's own tools, soak_churn
# and soak_logind, come from TOOLS_DIR (default build/bench). Pin it to cores with taskset:
#   taskset -c 6,7 scripts/soak.sh
# Sleep and wake come from a stand-in for logind on a private bus. Everything it writes stays in
# --out (default a fresh folder under /tmp, kept and named at the end). Exit status 0 when every
# check held. Not part of ./test.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

minutes=60 sample=60 seed=1 nodes=3 audio=auto out= churn=0 churn_addresses=1000 cycles=0
while (($#)); do
  case $1 in
    --quick) minutes=5 sample=20 ;;
    --minutes) minutes=$2; shift ;;
    --seed) seed=$2; shift ;;
    --nodes) nodes=$2; shift ;;
    --audio) audio=$2; shift ;;
    --out) out=$2; shift ;;
    --sample-seconds) sample=$2; shift ;;
    --churn) churn=$2; shift ;;
    --addresses) churn_addresses=$2; shift ;;
    --cycles) cycles=$2; shift ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
((nodes >= 2 && nodes <= 4)) || { echo "soak.sh: --nodes takes 2 to 4" >&2; exit 2; }
BUILD_DIR=${BUILD_DIR:-build}
QUILLARY=${QUILLARY:-$root/$BUILD_DIR/quillary}
QUILLARY_NODE=${QUILLARY_NODE:-$root/$BUILD_DIR/quillary-node}
TOOLS_DIR=${TOOLS_DIR:-$root/build/bench}
churn_tool=$TOOLS_DIR/soak_churn logind_tool=$TOOLS_DIR/soak_logind
for f in "$QUILLARY" "$QUILLARY_NODE" "$churn_tool" "$logind_tool"; do
  [[ -x $f ]] || { echo "soak.sh: $f is missing (build quillary quillary-node soak_churn soak_logind)" >&2; exit 2; }
done
for tool in jq gnuplot curl dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "soak.sh: '$tool' is missing (scripts/deps.sh bench)" >&2; exit 2; }
done
if [[ $audio == auto ]]; then
  audio=sim
  command -v pipewire >/dev/null && command -v wireplumber >/dev/null && audio=pipewire
fi

out=${out:-$(mktemp -d /tmp/quillary-soak.XXXXXX)}
mkdir -p "$out"/{config,data,home,runtime,nodes}
chmod 700 "$out/runtime"
log=$out/schedule.log
: >"$log"
RANDOM=$seed
start_s=$(date +%s)
now() { echo $(($(date +%s) - start_s)); }
note() { printf '%6d %s\n' "$(now)" "$*" | tee -a "$log"; }
failures=()
fail() { failures+=("$*"); note "FAIL: $*"; }

# ---- the private bus and logind, the audio graph ----
app_pid= bus_pid= logind_pid=
node_pids=() node_ports=()
cleanup() {
  [[ -n $app_pid ]] && kill -KILL "$app_pid" 2>/dev/null
  for pid in "${node_pids[@]}"; do [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; done
  jobs -p | xargs -r kill 2>/dev/null
  exec 7>&- 2>/dev/null
  [[ -n $logind_pid ]] && kill "$logind_pid" 2>/dev/null
  [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null
  [[ $audio == pipewire ]] && tests/pipewire/pw_daemon.sh stop "$out/pw"
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

bus=unix:path=$out/runtime/system_bus
dbus-daemon --session --nofork --nopidfile --address="$bus" >/dev/null 2>&1 &
bus_pid=$!
for _ in $(seq 100); do [[ -S $out/runtime/system_bus ]] && break; sleep 0.05; done
mkfifo "$out/logind.in"
"$logind_tool" "$bus" <"$out/logind.in" >"$out/logind.out" 2>&1 &
logind_pid=$!
exec 7>"$out/logind.in"
for _ in $(seq 100); do grep -q ready "$out/logind.out" 2>/dev/null && break; sleep 0.05; done

app_env=(XDG_CONFIG_HOME="$out/config" XDG_DATA_HOME="$out/data" HOME="$out/home" QT_QPA_PLATFORM=offscreen
         QUILLARY_REMOTE_PORT=0 DBUS_SYSTEM_BUS_ADDRESS="$bus" DBUS_SESSION_BUS_ADDRESS="$bus")
node_output=(--output sim) node_env=()
if [[ $audio == pipewire ]]; then
  tests/pipewire/pw_daemon.sh start "$out/pw" || { echo "soak.sh: the private PipeWire graph did not start" >&2; exit 1; }
  app_env+=(QUILLARY_AUDIO=pipewire PIPEWIRE_RUNTIME_DIR="$out/pw/runtime" XDG_RUNTIME_DIR="$out/pw/runtime")
  node_output=(--output device)
  node_env=(PIPEWIRE_RUNTIME_DIR="$out/pw/runtime" XDG_RUNTIME_DIR="$out/pw/runtime")
else
  app_env+=(QUILLARY_AUDIO=sim XDG_RUNTIME_DIR="$out/runtime")
fi

# ---- the program ----
# The saved settings of a set-up household: every speaker and node routed, each voiced at a new
# device's defaults, the array live at launch.
device_blob() {  # roles, comma-separated: one per channel
  local i=0 r roles= trims= list
  IFS=, read -ra list <<<"$1"
  for r in "${list[@]}"; do
    i=$((i + 1))
    roles+="${roles:+,}\"$i\":[\"$r\"]" trims+="${trims:+,}\"$i\":0.0"
  done
  printf '{"rolesV2":{%s},"trims":{%s},"preset":"Movie","loud":1.0,"bass":0.7,"exciter":0.5,"bleed":0.0,"xover":120.0,"delay":8.0,"posX":null,"posY":null,"eqOn":null,"center":1.0,"userPlaced":null}' \
    "$roles" "$trims" | base64 -w0
}
if [[ $audio == pipewire ]]; then routes=(test-sink-a=L test-sink-b=R); else routes=(BuiltInSpeakerDevice=L,R); fi
node_roles=(C RL RR SUB)
for i in $(seq "$nodes"); do routes+=("net:soak$i=${node_roles[i - 1]}"); done
mkdir -p "$out/config/quillary"
{
  printf '{"setupDone":true,"wasLive":true'
  for r in "${routes[@]}"; do printf ',"dev:%s":{"$data":"%s"}' "${r%%=*}" "$(device_blob "${r#*=}")"; done
  printf '}\n'
} >"$out/config/quillary/defaults.json"
env "${app_env[@]}" "$QUILLARY" >"$out/program.out" 2>"$out/program.err" &
app_pid=$!
url=
for _ in $(seq 600); do
  url=$(grep -o 'Phone remote: http://[^ ]*' "$out/program.out" 2>/dev/null | head -n 1)
  [[ -n $url ]] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
[[ $url =~ ^Phone\ remote:\ http://[^/:]+:([0-9]+)/\?t=([0-9a-f]+)$ ]] || {
  echo "soak.sh: the program gave no phone remote address:" >&2; cat "$out/program.out" "$out/program.err" >&2; exit 1; }
port=${BASH_REMATCH[1]} token=${BASH_REMATCH[2]}
remote=http://127.0.0.1:$port
(umask 077 && printf '%s\n' "$token" >"$out/nodes/token")
note "program pid $app_pid, remote port $port, audio $audio, seed $seed, $nodes nodes, $minutes min"

# SIGTERM, then its exit status; SIGKILL after 30 s (status 137).
end_process() {  # pid
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && { note "pid $1 did not end after SIGTERM: killed"; kill -KILL "$1"; }
  wait "$1"
}

# ---- /proc figures ----
ticks=$(getconf CLK_TCK)
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# ---- the churn measurement alone ----
if ((churn > 0)); then
  sleep 20
  idle=$(rss_kb "$app_pid")
  note "idle RSS $((idle / 1024)) MB; churn from $churn_addresses addresses for $churn s"
  # CHURN_CPUS puts the clients on cores of their own (taskset's list), so they can outpace the
  # program as the many phones of a real churn would.
  churn_cmd=("$churn_tool" --port "$port" --addresses "$churn_addresses" --seconds "$churn" --mode tokenless
             --threads "${CHURN_THREADS:-1}")
  [[ -n ${CHURN_CPUS:-} ]] && churn_cmd=(taskset -c "$CHURN_CPUS" "${churn_cmd[@]}")
  "${churn_cmd[@]}" >"$out/churn.out" &
  churner=$!
  peak=$idle t0=$(date +%s)
  printf 't_s\trss_mb\tthreads\tfds\n' >"$out/churn.tsv"
  while :; do
    r=$(rss_kb "$app_pid")
    ((r > peak)) && peak=$r
    printf '%d\t%.1f\t%d\t%d\n' $(($(date +%s) - t0)) "$(echo "$r / 1024" | bc -l)" "$(threads "$app_pid")" "$(fds "$app_pid")" >>"$out/churn.tsv"
    kill -0 "$churner" 2>/dev/null || break
    sleep 5
  done
  wait "$churner"
  cat "$out/churn.out"
  end=$(rss_kb "$app_pid")
  for t in 5 10 15 20 25 30 35 40 45 50 55 60; do
    sleep 5
    r=$(rss_kb "$app_pid")
    printf '%d\t%.1f\t%d\t%d\n' $(($(date +%s) - t0)) "$(echo "$r / 1024" | bc -l)" "$(threads "$app_pid")" "$(fds "$app_pid")" >>"$out/churn.tsv"
    eval "after$t=$r"
  done
  printf 'churn: idle %.1f MB, peak %.1f MB, end %.1f MB, +30 s %.1f MB, +60 s %.1f MB (back within %.1f MB of idle)\n' \
    "$(echo "$idle/1024" | bc -l)" "$(echo "$peak/1024" | bc -l)" "$(echo "$end/1024" | bc -l)" \
    "$(echo "$after30/1024" | bc -l)" "$(echo "$after60/1024" | bc -l)" "$(echo "($after60-$idle)/1024" | bc -l)" |
    tee "$out/churn.txt"
  curl -s -m 10 -o /dev/null -w '%{http_code}\n' "$remote/state?t=$token" | grep -q 200 || fail "the phone was not answered after the churn"
  end_process "$app_pid"; status=$?; app_pid=
  ((status == 0)) || fail "the program ended with status $status"
  echo "soak output in $out"
  ((${#failures[@]} == 0))
  exit
fi

# ---- nodes ----
# Node i (1-based): uid net:soak<i>, its key file, its start line's port.
# A node the phone forgot starts with --pair-afresh (pass "afresh"): the host keeps no key for it.
start_node() {  # i [port] [afresh]
  local i=$1 p=${2:-0} k afresh=()
  [[ ${3:-} == afresh ]] && afresh=(--pair-afresh)
  env "${node_env[@]}" "$QUILLARY_NODE" --port "$p" --bind 127.0.0.1 --no-ifs --no-mirror "${node_output[@]}" --playout-ms 250 \
    --channels 2 --hello "$remote" --token-file "$out/nodes/token" --uid "net:soak$i" --name "Soak $i" \
    --key "$out/nodes/soak$i.key" "${afresh[@]}" >"$out/nodes/node$i.out" 2>>"$out/nodes/node$i.err" &
  node_pids[i]=$!
  node_ports[i]=
  for _ in $(seq 300); do
    k=$(sed -n 's/^quillary-node started audio=127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$out/nodes/node$i.out")
    [[ -n $k ]] && { node_ports[i]=$k; note "node $i started, pid ${node_pids[i]}, port $k"; return 0; }
    kill -0 "${node_pids[i]}" 2>/dev/null || break
    sleep 0.1
  done
  fail "node $i did not start: $(tail -n 3 "$out/nodes/node$i.err" | tr '\n' ' ')"
  node_pids[i]=
  return 1
}
stop_node() {  # i
  local i=$1 pid=${node_pids[$1]:-} status
  [[ -n $pid ]] || return 0
  end_process "$pid"
  status=$?
  node_pids[i]=
  ((status == 0)) || fail "node $i ended with status $status"
}
for i in $(seq "$nodes"); do start_node "$i"; done

# ---- the phone ----
phone() {  # json: one command, answered and checked
  local status
  status=$(curl -s -m 10 -o "$out/phone.reply" -w '%{http_code}' -H 'Content-Type: application/json' \
           --data "$1" "$remote/cmd?t=$token")
  echo "$status"
}
state() { curl -s -m 10 "$remote/state?t=$token"; }
# What the phone set last, checked against the settings at the end: key, value.
declare -A expect=()

# ---- the start/stop measurement alone ----
live_is() {  # true|false: waits up to 30 s for the array to be in that state
  for _ in $(seq 60); do [[ $(state | jq -r '.live') == "$1" ]] && return 0; sleep 0.5; done
  return 1
}
if ((cycles > 0)); then
  live_is true || note "phone: start the array -> $(phone '{"op":"startstop"}')"
  live_is true || fail "the array does not play"
  sleep 20
  printf 'cycle\trss_mb\tthreads\tfds\n' >"$out/cycles.tsv"
  printf '0\t%.1f\t%d\t%d\n' "$(echo "$(rss_kb "$app_pid") / 1024" | bc -l)" "$(threads "$app_pid")" "$(fds "$app_pid")" >>"$out/cycles.tsv"
  for c in $(seq "$cycles"); do
    phone '{"op":"startstop"}' >/dev/null
    live_is false || fail "cycle $c: the array did not stop"
    sleep 3
    phone '{"op":"startstop"}' >/dev/null
    live_is true || fail "cycle $c: the array did not start again"
    sleep 10
    printf '%d\t%.1f\t%d\t%d\n' "$c" "$(echo "$(rss_kb "$app_pid") / 1024" | bc -l)" "$(threads "$app_pid")" "$(fds "$app_pid")" >>"$out/cycles.tsv"
  done
  column -t "$out/cycles.tsv"
  for i in $(seq "$nodes"); do stop_node "$i"; done
  end_process "$app_pid"; status=$?; app_pid=
  ((status == 0)) || fail "the program ended with status $status"
  echo "soak output in $out"
  ((${#failures[@]} == 0))
  exit
fi

# ---- the schedule ----
playing=0
do_startstop() { note "phone: start/stop the array -> $(phone '{"op":"startstop"}')"; }
do_volume() {
  local v; v=$(printf '0.%02d' $((10 + RANDOM % 80)))
  note "phone: master $v -> $(phone "{\"op\":\"master\",\"v\":$v}")"
  expect[master]=$v
}
do_scene() {
  local presets=(music movie speech night) p
  p=${presets[RANDOM % ${#presets[@]}]}
  note "phone: preset $p -> $(phone "{\"op\":\"preset\",\"name\":\"$p\"}")"
  local d; d=$(printf '0.%02d' $((RANDOM % 100)))
  note "phone: dialog $d -> $(phone "{\"op\":\"dialog\",\"v\":$d}")"
  expect[dialog.enhance]=$d
  local on=false
  ((RANDOM % 2)) && on=true
  note "phone: leveler $on -> $(phone "{\"op\":\"leveler\",\"on\":$on}")"
  expect[loudness.leveler]=$on
}
do_trim() {
  local id
  id=$(state | jq -r '[.speakers[]?.id] | .[0] // empty')
  [[ -n $id ]] || { note "phone: no speaker to trim"; return; }
  local delta=$(((RANDOM % 2) * 2 - 1))
  note "phone: trim $id $delta dB -> $(phone "{\"op\":\"trim\",\"id\":\"$id\",\"delta\":$delta}")"
}
do_streams() {
  local n=$((1 + RANDOM % 4)) secs=$((3 + RANDOM % 20))
  note "phone: $n event streams for $secs s"
  for _ in $(seq "$n"); do timeout "$secs" curl -s -N "$remote/events?t=$token" >/dev/null & done
}
do_node_restart() {
  local i=$((1 + RANDOM % nodes))
  [[ -n ${node_pids[i]:-} ]] || return
  note "node $i restarts on its port ${node_ports[i]}"
  local p=${node_ports[i]}
  stop_node "$i"
  start_node "$i" "$p"
}
do_node_move() {
  local i=$((1 + RANDOM % nodes))
  [[ -n ${node_pids[i]:-} ]] || return
  note "node $i moves to a new port"
  stop_node "$i"
  start_node "$i" 0
}
do_node_forget() {
  local i=$((1 + RANDOM % nodes))
  [[ -n ${node_pids[i]:-} ]] || return
  stop_node "$i"
  note "phone: forget node $i -> $(phone "{\"op\":\"nodeforget\",\"id\":\"net:soak$i\"}")"
  sleep $((2 + RANDOM % 10))
  note "node $i is added again"
  start_node "$i" 0 afresh
}
do_audio_restart() {
  if [[ $audio != pipewire ]]; then
    note "audio daemon restart skipped (simulated audio)"
    return
  fi
  note "the audio daemon restarts"
  tests/pipewire/pw_daemon.sh restart "$out/pw" >>"$out/pw-restarts.log" 2>&1 || fail "the audio daemon did not restart"
}
do_sleep() {
  local secs=$((3 + RANDOM % 15))
  note "sleep for $secs s"
  echo sleep >&7
  sleep "$secs"
  echo wake >&7
  note "wake"
}
do_churn() {
  local secs=$((5 + RANDOM % 20)) n=$((200 + RANDOM % 801))
  note "tokenless churn from $n addresses for $secs s"
  "$churn_tool" --port "$port" --addresses "$n" --seconds "$secs" --mode tokenless --base 127.61. | tee -a "$log"
}
do_wrong() {
  local secs=$((3 + RANDOM % 10)) n=$((20 + RANDOM % 200))
  note "wrong tokens from $n addresses for $secs s"
  "$churn_tool" --port "$port" --addresses "$n" --seconds "$secs" --mode wrong --base 127.62. | tee -a "$log"
}
kinds=(startstop volume scene trim streams node_restart node_move node_forget audio_restart sleep churn wrong)
weights=(3 4 3 3 3 2 1 1 1 1 1 1)
pick() {
  local total=0 w r k
  for w in "${weights[@]}"; do total=$((total + w)); done
  r=$((RANDOM % total))
  for k in "${!kinds[@]}"; do
    r=$((r - weights[k]))
    ((r < 0)) && { echo "${kinds[k]}"; return; }
  done
}
# The first round goes through every kind once, in a seeded order; then a weighted draw.
first_round=()
for k in "${kinds[@]}"; do first_round+=("$k"); done
for ((k = ${#first_round[@]} - 1; k > 0; k--)); do
  j=$((RANDOM % (k + 1))); t=${first_round[k]}; first_round[k]=${first_round[j]}; first_round[j]=$t
done

# ---- samples ----
samples=$out/samples.tsv
printf 't_s\twho\tpid\trss_kb\tthreads\tfds\tcpu_pct\tsettings_ok\tlog_bytes\tfiles_bytes\tnode_counters\n' >"$samples"
declare -A last_ticks=() last_t=()
crashed=0
sample_now() {
  local t; t=$(now)
  if ! kill -0 "$app_pid" 2>/dev/null; then
    ((crashed)) || fail "the program is gone at $t s"
    crashed=1
    return
  fi
  local ok=1 f
  for f in "$out"/config/quillary/*.json; do
    [[ -e $f ]] || continue
    jq -e . "$f" >/dev/null 2>&1 || { ok=0; fail "settings file ${f##*/} does not parse at $t s"; }
  done
  local logsize files
  logsize=$(stat -c %s "$out/data/Quillary/lifecycle.log" 2>/dev/null || echo 0)
  files=$(du -sb "$out/config" "$out/data" 2>/dev/null | awk '{s += $1} END {print s + 0}')
  local counters
  counters=$(state | jq -c '[.nodes[]? | {id, seen, playing, sends_late, send_errs, rej_auth, rej_stale,
                             fill_ms, derr_us}]' 2>/dev/null | tr -d '\t')
  local who pid
  for who in program $(seq "$nodes"); do
    if [[ $who == program ]]; then pid=$app_pid; else pid=${node_pids[who]:-}; fi
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || continue
    local tk cpu=0 key=$who:$pid
    tk=$(cpu_ticks "$pid")
    if [[ -n ${last_ticks[$key]:-} ]] && ((t > last_t[$key])); then
      cpu=$(echo "scale=1; 100 * ($tk - ${last_ticks[$key]}) / $ticks / ($t - ${last_t[$key]})" | bc)
    fi
    last_ticks[$key]=$tk last_t[$key]=$t
    local name=$who
    [[ $who != program ]] && name=node$who
    if [[ $who == program ]]; then
      printf '%d\t%s\t%d\t%d\t%d\t%d\t%s\t%d\t%d\t%d\t%s\n' "$t" "$name" "$pid" "$(rss_kb "$pid")" "$(threads "$pid")" \
        "$(fds "$pid")" "$cpu" "$ok" "$logsize" "$files" "${counters:-[]}" >>"$samples"
    else
      printf '%d\t%s\t%d\t%d\t%d\t%d\t%s\t\t\t\t\n' "$t" "$name" "$pid" "$(rss_kb "$pid")" "$(threads "$pid")" \
        "$(fds "$pid")" "$cpu" >>"$samples"
    fi
  done
}

# ---- the run ----
# The array plays from the start (it was live when the program last quit); the schedule stops and
# starts it.
for _ in $(seq 30); do [[ $(state | jq -r '.live') == true ]] && break; sleep 1; done
if [[ $(state | jq -r '.live') == true ]]; then note "the array plays"
else note "phone: start the array -> $(phone '{"op":"startstop"}') $(cat "$out/phone.reply")"; fi
end_s=$((minutes * 60))
next_sample=0 next_event=15 round=0
while (($(now) < end_s)); do
  if (($(now) >= next_sample)); then
    sample_now
    next_sample=$((next_sample + sample))
  fi
  ((crashed)) && break
  if (($(now) >= next_event && $(now) < end_s - 30)); then
    if ((round < ${#first_round[@]})); then kind=${first_round[round]}; round=$((round + 1)); else kind=$(pick); fi
    "do_$kind"
    if ((minutes <= 5)); then next_event=$(($(now) + 5 + RANDOM % 10)); else next_event=$(($(now) + 15 + RANDOM % 45)); fi
  fi
  sleep 1
done
sample_now

# ---- the end: the phone's changes in the settings, a clean stop ----
settings=$(cat "$out"/config/quillary/*.json 2>/dev/null | jq -s 'add' 2>/dev/null)
same() {  # a b: equal as numbers (to 1e-6) or as words
  [[ $1 == "$2" ]] && return 0
  [[ $1 =~ ^-?[0-9.]+$ && $2 =~ ^-?[0-9.]+$ ]] || return 1
  [[ $(echo "d = $1 - $2; if (d < 0) d = -d; d < 0.000001" | bc -l) == 1 ]]
}
# The master volume is the program's live state (the phone's document), not a setting; every other
# change the phone made is checked in the settings files.
live=$(state)
for k in "${!expect[@]}"; do
  if [[ $k == master ]]; then
    got=$(jq -r '.master // empty' <<<"$live") where="state document"
  else
    got=$(jq -r --arg k "$k" '.[$k] | if . == null then empty else . end' <<<"$settings") where=settings
    # A value the phone set to what it already was is not written: the live value must match.
    if [[ -z $got ]]; then
      declare -A live_key=([loudness.leveler]=levelerOn [dialog.enhance]=dialog)
      got=$(jq -r --arg k "${live_key[$k]}" '.[$k] | if . == null then empty else . end' <<<"$live")
      where="state document (the unchanged default)"
    fi
  fi
  if same "$got" "${expect[$k]}"; then note "$where hold $k = $got as the phone set it"
  else fail "the phone set $k to ${expect[$k]}; the $where hold '$got'"; fi
done
# Every node where it last said hello: its uid and its current port in the node list's setting.
hosts=$(jq -r '.["netnode.hosts"] // "[]"' <<<"$settings")
for i in $(seq "$nodes"); do
  [[ -n ${node_ports[i]:-} ]] || continue
  got=$(jq -r --arg u "net:soak$i" '.[] | select(.uid == $u) | .port' <<<"$hosts" 2>/dev/null)
  if [[ $got == "${node_ports[i]}" ]]; then note "settings hold node $i at port $got"
  else fail "node $i serves on port ${node_ports[i]}; the settings hold '$got'"; fi
done
for i in $(seq "$nodes"); do stop_node "$i"; done
if ((!crashed)); then
  end_process "$app_pid"
  status=$?
  app_pid=
  ((status == 0)) || fail "the program ended with status $status"
fi
grep -l -E 'AddressSanitizer|ThreadSanitizer|LeakSanitizer|runtime error:' "$out"/program.err "$out"/nodes/*.err 2>/dev/null |
  while read -r f; do echo "sanitizer report in $f"; done | tee -a "$log" | grep -q . && fail "sanitizer reports (see above)"

# ---- the table and the plot ----
"$root/scripts/soak-report.sh" "$out" "$minutes" | tee "$out/table.txt"
((${#failures[@]} == 0)) && note "soak passed" || { note "soak failed:"; printf '  %s\n' "${failures[@]}" | tee -a "$log"; }
echo "soak output in $out"
((${#failures[@]} == 0))
