#!/usr/bin/env bash
# The soak: the real program and two to four real nodes live through what a household does, on a
# seeded schedule, for a given time: the phone's changes, node restarts, moves, pulled plugs and
# re-pairings, sleep, audio-daemon restarts, the program relaunched, a full disk, a stepped wall
# clock and the computer's own address changing. After each it checks what the household would notice (bench/soak/household.sh names every
# check); every sample records the program's and each node's memory, threads, descriptors and CPU,
# the settings' validity, the lifecycle log's and the written files' size, the nodes' counters as
# the phone sees them and the holes the program recorded. At the end it checks that every change
# the phone made is in the settings, that nothing crashed and that every figure stayed within its
# bound, prints one table and draws a plot. A failed check is named in the schedule log and at the
# end, and the exit status is 1.
#
#   scripts/soak.sh [--quick] [--minutes N | --hours N | --week] [--rate week] [--seed N]
#                   [--nodes 2..4] [--audio auto|sim|pipewire] [--out DIR] [--sample-seconds N] [--plan]
#   scripts/soak.sh --churn SECONDS [--addresses N] [--out DIR]   (CHURN_THREADS, CHURN_CPUS: below)
#   scripts/soak.sh --cycles N [--cycle-restart] [--nodes 2..4] [--audio auto|sim|pipewire] [--out DIR]
#
# --quick is 5 minutes (samples every 20 s); the default is 60 minutes (samples every minute);
# SOAK_KINDS="kind ..." draws only the kinds named (bench/soak/household.sh lists them) and
# SOAK_WEIGHTS="kind=N ..." draws kinds by other weights;
# --hours N runs N hours, sampling every 5 minutes and drawing an event every 1 to 4 minutes.
# --rate week draws the events at the density of a household's week: every kind five times in
# seeded rounds, the next event 20 to 60 s after the last one began (and 10 s after it ended at
# the least), a quiet stretch of 10 minutes an hour from the 25th minute on (within the rounds
# too), a sample every 15 s and one after every event; --week is --hours 2 --rate week. --plan
# prints the first rounds' order and each kind's count for the options given and ends without
# running anything.
# --audio auto uses a private PipeWire graph (tests/pipewire/pw_daemon.sh) when PipeWire is
# installed, else the simulated audio system. --churn runs only the churn measurement: the program
# idles, then 1,000 addresses (--addresses) churn young tokenless heads for SECONDS, then it idles
# for a minute; RSS is sampled every 5 s. --cycles runs only the start/stop measurement: with the
# nodes up and the array playing, the phone stops and starts the array N times, and the program's
# RSS, threads and descriptors are recorded after each start (cycles.tsv), with the RSS split into
# private anonymous memory (the heap and its arenas), shared memory (the audio daemon's buffers)
# and files (each sample's whole smaps kept as smaps.N); --cycle-restart restarts the audio daemon
# (private graph) while the array is stopped.
#
# The programs come from BUILD_DIR (default build): QUILLARY and QUILLARY_NODE override them (a
# sanitizer build's, or an older build's for a before-and-after). The soak's own tools, soak_churn,
# soak_logind and libsoak_clock.so, come from TOOLS_DIR (default build/bench). Pin it to cores with
# taskset and keep it below the machine's other work with nice:
#   nice -n 5 taskset -c 6,7 scripts/soak.sh
# Sleep and wake come from a stand-in for logind on a private bus. The settings and support
# folders live on a small tmpfs of the soak's own (a private mount namespace: as root, else through
# a user namespace; without either the full-disk kind is left out). Everything it writes stays in
# --out (default a fresh folder under /tmp, kept and named at the end). Exit status 0 when every
# check held. Not part of ./test.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
args=("$@")

minutes=60 sample=60 seed=1 nodes=3 audio=auto out= churn=0 churn_addresses=1000 cycles=0 cycle_restart=0
gap_min=15 gap_span=45 rate= plan=0 sample_set=
while (($#)); do
  case $1 in
    --quick) minutes=5 sample=20 ;;
    --minutes) minutes=$2; shift ;;
    --hours) minutes=$(($2 * 60)) sample=300 gap_min=60 gap_span=180; shift ;;
    --week) minutes=120 rate=week ;;
    --rate) rate=$2; shift; [[ $rate == week ]] || { echo "soak.sh: --rate takes week" >&2; exit 2; } ;;
    --plan) plan=1 ;;
    --seed) seed=$2; shift ;;
    --nodes) nodes=$2; shift ;;
    --audio) audio=$2; shift ;;
    --out) out=$2; shift ;;
    --sample-seconds) sample=$2 sample_set=1; shift ;;
    --churn) churn=$2; shift ;;
    --addresses) churn_addresses=$2; shift ;;
    --cycles) cycles=$2; shift ;;
    --cycle-restart) cycle_restart=1 ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
((nodes >= 2 && nodes <= 4)) || { echo "soak.sh: --nodes takes 2 to 4" >&2; exit 2; }
((minutes <= 5)) && gap_min=5 gap_span=10
# A week's density: the events 20 to 60 s apart, start to start, and sampled every 15 s.
week=0
if [[ $rate == week ]]; then
  week=1
  gap_min=20 gap_span=41
  [[ -n $sample_set ]] || sample=15
fi

# ---- the kinds drawn and the first rounds (household.sh defines the kinds) ----
# Sets kinds and weights (SOAK_KINDS, SOAK_WEIGHTS) and first_round, from the seed alone: nothing
# draws from RANDOM before it, so --plan prints the order a run of the same options draws.
choose_kinds() {
  # SOAK_KINDS (names, space-separated) draws only those kinds: a fault lived again on its own.
  if [[ -n ${SOAK_KINDS:-} ]]; then
    only=() only_w=()
    for k in "${!kinds[@]}"; do [[ " $SOAK_KINDS " == *" ${kinds[k]} "* ]] && only+=("${kinds[k]}") only_w+=("${weights[k]}"); done
    ((${#only[@]})) || { echo "soak.sh: SOAK_KINDS names no kind of: ${kinds[*]}" >&2; exit 2; }
    kinds=("${only[@]}") weights=("${only_w[@]}")
  fi
  # SOAK_WEIGHTS="kind=N ..." draws those kinds by other weights (0 never draws one after the
  # first rounds).
  for kw in ${SOAK_WEIGHTS:-}; do
    found=0
    for k in "${!kinds[@]}"; do [[ ${kinds[k]} == "${kw%%=*}" ]] && { weights[k]=${kw#*=}; found=1; }; done
    ((found)) && [[ ${kw#*=} =~ ^[0-9]+$ ]] || { echo "soak.sh: SOAK_WEIGHTS: '$kw' is not kind=N for a kind of: ${kinds[*]}" >&2; exit 2; }
  done
  # The first rounds go through every kind, each round in a seeded order (two rounds in runs of an
  # hour or more, so every kind is drawn at least twice; one in shorter runs; five at a week's
  # density); then a weighted draw.
  rounds=$((minutes >= 60 ? 2 : 1))
  ((week)) && rounds=5
  first_round=()
  for _ in $(seq "$rounds"); do
    one=("${kinds[@]}")
    for ((k = ${#one[@]} - 1; k > 0; k--)); do
      j=$((RANDOM % (k + 1))); t=${one[k]}; one[k]=${one[j]}; one[j]=$t
    done
    first_round+=("${one[@]}")
  done

}
pick() {  # [quiet]: only the kinds that leave every node's link alone (QUIET_KINDS)
  local total=0 r k ks=() ws=()
  for k in "${!kinds[@]}"; do
    [[ -z ${1:-} || " $QUIET_KINDS " == *" ${kinds[k]} "* ]] || continue
    ks+=("${kinds[k]}") ws+=("${weights[k]}") total=$((total + weights[k]))
  done
  ((total)) || return 0
  r=$((RANDOM % total))
  for k in "${!ks[@]}"; do
    r=$((r - ws[k]))
    ((r < 0)) && { echo "${ks[k]}"; return; }
  done
}

# --plan: the first rounds of a run of these options, without running it. It assumes what a run
# would find here: the LAN of its own unless SOAK_NO_NETNS is set, the audio system --audio names
# (auto: PipeWire when installed) and the soak's tools built.
if ((plan)); then
  [[ $audio == auto ]] && { audio=sim; command -v pipewire >/dev/null && command -v wireplumber >/dev/null && audio=pipewire; }
  net_ns=1 net_why="SOAK_NO_NETNS is set"
  [[ -n ${SOAK_NO_NETNS:-} ]] && net_ns=0
  out=$(mktemp -d /tmp/quillary-soak-plan.XXXXXX) log=/dev/null
  trap 'rm -rf "$out"' EXIT
  now() { echo 0; }
  note() { printf 'note: %s\n' "$*"; }
  load_lib=plan latency_reader=plan
  RANDOM=$seed
  source "$root/bench/soak/household.sh"
  choose_kinds
  printf 'plan: seed %s, %s min, %s nodes, audio %s, %d rounds of %d kinds first, then drawn by weight:\n' \
    "$seed" "$minutes" "$nodes" "$audio" "$rounds" "${#kinds[@]}"
  printf '%s\n' "${first_round[@]}" | nl -w4 -s' '
  printf 'per kind in the first rounds:'
  printf '%s\n' "${first_round[@]}" | sort | uniq -c | awk '{printf " %s=%d", $2, $1}'
  printf '\n'
  exit 0
fi

# The household run takes a private mount namespace for its small settings disk, and a network
# namespace of its own where the computer's address can change: as root directly, else as root
# of a user namespace of its own. The network namespace needs ip, nsenter and veth pairs
# (SOAK_NO_NETNS=1 leaves it out); without it the run stays on the machine's loopback.
if ((churn == 0 && cycles == 0)) && [[ -z ${SOAK_MOUNT_NS:-} ]]; then
  net_why="SOAK_NO_NETNS is set"
  nets=("")
  if [[ -z ${SOAK_NO_NETNS:-} ]]; then
    net_why="ip or nsenter is missing (scripts/deps.sh bench)"
    command -v ip >/dev/null && command -v nsenter >/dev/null && { nets=(-n ""); net_why="no network namespace with a veth pair could be made"; }
  fi
  for net in "${nets[@]}"; do
    # With -n, a veth pair must be possible in the new namespace.
    probe=${net:+ip link add soakprobe0 type veth peer name soakprobe1}
    netenv=(SOAK_NET_WHY="$net_why")
    [[ -n $net ]] && netenv=(SOAK_NET_NS=1)
    if ((EUID == 0)) && unshare -m $net --propagation private sh -c "${probe:-true}" 2>/dev/null; then
      exec env SOAK_MOUNT_NS=1 "${netenv[@]}" unshare -m $net --propagation private "$0" "${args[@]}"
    elif unshare -rm $net sh -c "${probe:-true}" 2>/dev/null; then
      exec env SOAK_MOUNT_NS=1 "${netenv[@]}" unshare -rm $net "$0" "${args[@]}"
    fi
  done
fi

BUILD_DIR=${BUILD_DIR:-build}
QUILLARY=${QUILLARY:-$root/$BUILD_DIR/quillary}
QUILLARY_NODE=${QUILLARY_NODE:-$root/$BUILD_DIR/quillary-node}
TOOLS_DIR=${TOOLS_DIR:-$root/build/bench}
churn_tool=$TOOLS_DIR/soak_churn logind_tool=$TOOLS_DIR/soak_logind clock_lib=$TOOLS_DIR/libsoak_clock.so
load_lib=$TOOLS_DIR/libsoak_load.so
for f in "$QUILLARY" "$QUILLARY_NODE" "$churn_tool" "$logind_tool" "$clock_lib" "$load_lib"; do
  [[ -e $f ]] || { echo "soak.sh: $f is missing (build quillary quillary-node soak_churn soak_logind soak_clock soak_load)" >&2; exit 2; }
done
# A player that prints the latency it is told (the pipewire tests' own, QUILLARY_LATENCY_READER
# names another); without it the players kind is not drawn.
latency_reader=${QUILLARY_LATENCY_READER:-$root/$BUILD_DIR/tests/pipewire/pipewire_latency_reader}
[[ -x $latency_reader ]] || latency_reader=
for tool in jq gnuplot curl dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "soak.sh: '$tool' is missing (scripts/deps.sh bench)" >&2; exit 2; }
done
if [[ $audio == auto ]]; then
  audio=sim
  command -v pipewire >/dev/null && command -v wireplumber >/dev/null && audio=pipewire
fi

out=${out:-$(mktemp -d /tmp/quillary-soak.XXXXXX)}
mkdir -p "$out"/{disk,home,runtime,nodes}
chmod 700 "$out/runtime"
log=$out/schedule.log
: >"$log"
RANDOM=$seed
start_s=$(date +%s)
now() { echo $(($(date +%s) - start_s)); }
note() { printf '%6d %s\n' "$(now)" "$*" | tee -a "$log"; }
# A failed check: "check-name: what was seen".
failures=()
fail() { failures+=("$*"); note "FAIL: $*"; }

# The settings and support folders on a small disk of their own that the full-disk kind fills.
disk=$out/disk disk_mounted=0
if [[ -n ${SOAK_MOUNT_NS:-} ]] && mount -t tmpfs -o "size=${SOAK_DISK_MB:-16}m,mode=700" soak-disk "$disk" 2>/dev/null; then
  disk_mounted=1
fi
mkdir -p "$disk"/{config,data}
config_dir=$disk/config/quillary support_dir=$disk/data/Quillary

# ---- the private bus and logind, the audio graph ----
app_pid= bus_pid= logind_pid= lan_pid=
node_pids=() node_ports=() node_addrs=()
cleanup() {
  [[ -n $app_pid ]] && kill -KILL "$app_pid" 2>/dev/null
  for pid in "${node_pids[@]}"; do [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; done
  jobs -p | xargs -r kill 2>/dev/null
  exec 7>&- 2>/dev/null
  [[ -n $logind_pid ]] && kill "$logind_pid" 2>/dev/null
  [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null
  [[ $audio == pipewire ]] && tests/pipewire/pw_daemon.sh stop "$out/pw"
  [[ -n $lan_pid ]] && kill "$lan_pid" 2>/dev/null
  cp "$support_dir/lifecycle.log" "$out/" 2>/dev/null
  wait 2>/dev/null
  ((disk_mounted)) && umount "$disk" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---- the household's network ----
# In a network namespace of its own the computer sits on a LAN of its own: the program, the
# phone and the soak's tools in this namespace, the computer's address (LAN_PREFIX.2 at first) on
# one end of a veth pair with the default route through it; the nodes in a second namespace on
# the other end, each on an address of its own in the same /24, so what the nodes receive leaves
# from the computer's address and the host-readdress kind can change it mid-run. Without the
# namespace everything is on the machine's loopback and the computer's address never changes.
net_ns=${SOAK_NET_NS:-0} net_why=${SOAK_NET_WHY:-no namespaces of its own could be made}
lan_prefix=${SOAK_LAN_PREFIX:-10.77.0} host_addr= nodes_ns=()
in_lan() { "${nodes_ns[@]}" "$@"; }  # runs a command in the nodes' namespace
if ((net_ns)); then
  ip link set lo up
  unshare -n sleep infinity &
  lan_pid=$!
  for _ in $(seq 100); do
    [[ $(readlink "/proc/$lan_pid/ns/net" 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.05
  done
  nodes_ns=(nsenter "--net=/proc/$lan_pid/ns/net")
  host_addr=$lan_prefix.2
  # An address that goes takes none of the others on its interface with it.
  echo 1 >/proc/sys/net/ipv4/conf/all/promote_secondaries
  in_lan sh -c 'echo 1 >/proc/sys/net/ipv4/conf/all/promote_secondaries'
  if ip link add soakhost type veth peer name soaklan netns "$lan_pid" && ip addr add "$host_addr/24" dev soakhost &&
     ip link set soakhost up && ip route add default via "$lan_prefix.1" dev soakhost &&
     in_lan ip link set lo up && in_lan ip link set soaklan up; then :
  else
    echo "soak.sh: the household's network could not be set up" >&2; exit 1
  fi
fi

bus=unix:path=$out/runtime/system_bus
dbus-daemon --session --nofork --nopidfile --address="$bus" >/dev/null 2>&1 &
bus_pid=$!
for _ in $(seq 100); do [[ -S $out/runtime/system_bus ]] && break; sleep 0.05; done
mkfifo "$out/logind.in"
"$logind_tool" "$bus" <"$out/logind.in" >"$out/logind.out" 2>&1 &
logind_pid=$!
exec 7>"$out/logind.in"
for _ in $(seq 100); do grep -q ready "$out/logind.out" 2>/dev/null && break; sleep 0.05; done

# The program's wall clock runs this many seconds off the machine's (the clock-step kind moves
# it), and the load average it reads is a stand-in: a quiet host's (SOAK_HOST_LOAD, 0.5; "-" is
# the machine's own), which the load-spike kind raises, so a shared machine's own load neither
# makes the household's host busy nor hides a spike. A sanitizer build's runtime must come first
# in the process, so it is preloaded ahead of both: its own clock and recvmsg wrappers then call
# the stand-ins, which call the C library's.
clock_offset=0 host_load=${SOAK_HOST_LOAD:-0.5}
printf '%-31s\n' 0 >"$out/clock"
printf '%-31s\n' "$host_load" >"$out/load"
sanitizer_runtime=$(ldd "$QUILLARY" 2>/dev/null | awk '$1 ~ /^lib[at]san\.so/ {print $3; exit}')
clock_env=(SOAK_CLOCK_FILE="$out/clock" SOAK_LOAD_FILE="$out/load"
           LD_PRELOAD="${sanitizer_runtime:+$sanitizer_runtime:}$clock_lib:$load_lib")
app_env=(XDG_CONFIG_HOME="$disk/config" XDG_DATA_HOME="$disk/data" HOME="$out/home" QT_QPA_PLATFORM=offscreen
         DBUS_SYSTEM_BUS_ADDRESS="$bus" DBUS_SESSION_BUS_ADDRESS="$bus" "${clock_env[@]}")
node_output=(--output sim) node_env=()
if [[ $audio == pipewire ]]; then
  tests/pipewire/pw_daemon.sh start "$out/pw" || { echo "soak.sh: the private PipeWire graph did not start" >&2; exit 1; }
  # The program's own runtime folder (its single-instance claim) outlives the graph's: a restart
  # of the graph makes the graph's folder afresh, as a computer's audio server restart never
  # takes the user's runtime folder with it.
  app_env+=(QUILLARY_AUDIO=pipewire PIPEWIRE_RUNTIME_DIR="$out/pw/runtime" XDG_RUNTIME_DIR="$out/runtime")
  # Each node plays on a speaker of its own, a null sink "soak-node-<i>", as a node on another
  # computer plays on that computer's card (SOAK_NODE_DEVICE names one device for all of them).
  # Only the graph kinds start a node on the graph's default output, the program's own front.
  node_output=(--output device)
  node_env=(PIPEWIRE_RUNTIME_DIR="$out/pw/runtime" XDG_RUNTIME_DIR="$out/pw/runtime")
else
  app_env+=(QUILLARY_AUDIO=sim XDG_RUNTIME_DIR="$out/runtime")
fi
# A PipeWire tool run on the private graph.
pw_env() { env "${node_env[@]}" "$@"; }
# A stereo null sink on the private graph: node name, description, more properties.
pw_sink() {
  pw_env pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$1 node.description=\"$2\"
    media.class=Audio/Sink audio.channels=2 audio.position=[FL FR] object.linger=true ${3:-} }" >/dev/null
}
# The nodes' own speakers, made again after every restart of the graph.
node_sinks() {
  [[ $audio == pipewire && -z ${SOAK_NODE_DEVICE:-} ]] || return 0
  local i
  for i in $(seq "$nodes"); do pw_sink "soak-node-$i" "Soak node $i" || echo "soak.sh: the sink of node $i was not made" >&2; done
}
node_sinks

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
# The node the graph kinds start on the host's own graph is routed once it pairs, as a user who
# set it up would have it: its sound reaches the tap's input if it plays into the array.
[[ $audio == pipewire ]] && routes+=("net:soakhost=SUB")
mkdir -p "$config_dir"
{
  printf '{"setupDone":true,"wasLive":true'
  for r in "${routes[@]}"; do printf ',"dev:%s":{"$data":"%s"}' "${r%%=*}" "$(device_blob "${r#*=}")"; done
  printf '}\n'
} >"$config_dir/defaults.json"

# Starts the program (again) and reads its phone remote's address. The first launch takes any
# free port; a relaunch asks for the same one, as the installed program's fixed port would be.
launches=0 port= token=
printf 't_s\tlaunch\tpid\n' >"$out/launches.tsv"
# The phone proves the token with a signature on each request, as the page does; the token itself
# never travels. sign METHOD URL [BODY] prints the Authorization value; sign --url URL a signed URL.
sign() { QUILLARY_REMOTE_TOKEN=$token python3 "$root/scripts/remote-sign.py" "$@"; }
launch_program() {
  launches=$((launches + 1))
  local o=$out/program.$launches.out url=
  env "${app_env[@]}" QUILLARY_REMOTE_PORT="${port:-0}" "$QUILLARY" >"$o" 2>>"$out/program.err" &
  app_pid=$!
  for _ in $(seq 600); do
    url=$(grep -o 'Phone remote: http://[^ ]*' "$o" 2>/dev/null | head -n 1)
    [[ -n $url ]] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ $url =~ ^Phone\ remote:\ http://([^/:]+):([0-9]+)/#t=([0-9a-f]+)$ ]] || return 1
  local at=${BASH_REMATCH[1]}
  if [[ -n $token ]]; then
    [[ ${BASH_REMATCH[3]} == "$token" ]] || fail "relaunch-token: the phone's token changed at launch $launches"
    [[ ${BASH_REMATCH[2]} == "$port" ]] || fail "relaunch-port: the phone remote moved from port $port to ${BASH_REMATCH[2]}"
  fi
  port=${BASH_REMATCH[2]} token=${BASH_REMATCH[3]}
  [[ -z $host_addr || $at == "$host_addr" ]] ||
    fail "phone-link: launch $launches shows the phone $at; the computer's address is $host_addr"
  printf '%d\t%d\t%d\n' "$(now)" "$launches" "$app_pid" >>"$out/launches.tsv"
  remote=http://127.0.0.1:$port
  # The nodes say hello to the computer's address on the LAN (the loopback without one).
  node_hello=http://${host_addr:-127.0.0.1}:$port
  (umask 077 && printf '%s\n' "$token" >"$out/nodes/token")
  note "program launch $launches: pid $app_pid, remote port $port"
}
launch_program || {
  echo "soak.sh: the program gave no phone remote address:" >&2; cat "$out"/program.1.out "$out/program.err" >&2; exit 1; }
note "audio $audio, seed $seed, $nodes nodes, $minutes min, settings disk $( ((disk_mounted)) && echo "tmpfs ${SOAK_DISK_MB:-16} MB" || echo 'not mounted')"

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
# RSS in MB of the private anonymous mappings, the shared-memory ones and the file-backed ones.
rss_split() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6; kind = "file"
                                 if (name ~ /^\/(memfd:|dev\/shm|SYSV)/) kind = "shm"
                                 if (name == "" || name ~ /^\[(heap|stack|anon)/) kind = "anon"; next }
       /^Rss:/ { kb[kind] += $2 }
       END { printf "%.1f\t%.1f\t%.1f", kb["anon"] / 1024, kb["shm"] / 1024, kb["file"] / 1024 }' "/proc/$1/smaps" 2>/dev/null
}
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
  [[ $(curl -s -m 10 -o /dev/null -w '%{http_code}' -H "Authorization: $(sign GET "$remote/state")" "$remote/state") == 200 ]] ||
    fail "the phone was not answered after the churn"
  end_process "$app_pid"; status=$?; app_pid=
  ((status == 0)) || fail "the program ended with status $status"
  echo "soak output in $out"
  ((${#failures[@]} == 0))
  exit
fi

# ---- nodes ----
# Node i (1-based): uid net:soak<i>, its key file, its start line's address and port.
# A node the phone forgot starts with --pair-afresh (pass "afresh"): the host keeps no key for it.
# On the household's LAN node i starts on LAN_PREFIX.(10+i), its address put on the nodes' side
# of the veth pair.
start_node() {  # i [port] [afresh] [address]
  local home=127.0.0.1
  ((net_ns)) && home=$lan_prefix.$((10 + $1))
  local i=$1 p=${2:-0} a=${4:-${node_addrs[$1]:-$home}} k afresh=() device=()
  [[ ${3:-} == afresh ]] && afresh=(--pair-afresh)
  [[ $audio == pipewire ]] && device=(--device "${SOAK_NODE_DEVICE:-soak-node-$i}")
  ((net_ns)) && in_lan ip addr replace "$a/24" dev soaklan
  "${nodes_ns[@]}" env "${node_env[@]}" "$QUILLARY_NODE" --port "$p" --bind "$a" --no-ifs --no-mirror "${node_output[@]}" "${device[@]}" --playout-ms 250 \
    --channels 2 --hello "$node_hello" --token-file "$out/nodes/token" --uid "net:soak$i" --name "Soak $i" \
    --key "$out/nodes/soak$i.key" "${afresh[@]}" >"$out/nodes/node$i.out" 2>>"$out/nodes/node$i.err" &
  node_pids[i]=$!
  node_ports[i]= node_addrs[i]=$a
  for _ in $(seq 300); do
    k=$(sed -n 's/^quillary-node started audio=[0-9.]*:\([0-9]*\) .*/\1/p' "$out/nodes/node$i.out")
    [[ -n $k ]] && { node_ports[i]=$k; note "node $i started, pid ${node_pids[i]}, $a:$k"; return 0; }
    kill -0 "${node_pids[i]}" 2>/dev/null || break
    sleep 0.1
  done
  fail "node-start: node $i did not start: $(tail -n 3 "$out/nodes/node$i.err" | tr '\n' ' ')"
  node_pids[i]=
  return 1
}
stop_node() {  # i
  local i=$1 pid=${node_pids[$1]:-} status
  [[ -n $pid ]] || return 0
  end_process "$pid"
  status=$?
  node_pids[i]=
  ((status == 0)) || fail "exit-status: node $i ended with status $status"
}
for i in $(seq "$nodes"); do start_node "$i"; done

# ---- the phone ----
# One command, noted with its HTTP status; anything but 200 fails the check "phone-answers".
phone_status=
phone() {  # json
  phone_status=$(curl -s -m 10 -o "$out/phone.reply" -w '%{http_code}' -H 'Content-Type: application/json' \
                 -H "Authorization: $(sign POST "$remote/cmd" "$1")" --data "$1" "$remote/cmd")
  note "phone: $1 -> $phone_status $(head -c 40 "$out/phone.reply")"
  [[ $phone_status == 200 ]] || fail "phone-answers: $1 was answered $phone_status $(head -c 200 "$out/phone.reply")"
  # A command the phone offers and the program refuses is one the household sees do nothing.
  [[ $phone_status != 200 ]] || jq -e '.ok == true' "$out/phone.reply" >/dev/null 2>&1 ||
    fail "phone-answers: $1 was refused: $(head -c 200 "$out/phone.reply")"
}
state() { curl -s -m 10 -H "Authorization: $(sign GET "$remote/state")" "$remote/state"; }
# What the phone set last, checked against the settings at the end: key, value.
declare -A expect=()

# ---- the start/stop measurement alone ----
live_is() {  # true|false: waits up to 30 s for the array to be in that state
  for _ in $(seq 60); do [[ $(state | jq -r '.live') == "$1" ]] && return 0; sleep 0.5; done
  return 1
}
if ((cycles > 0)); then
  live_is true || phone '{"op":"startstop"}'
  live_is true || fail "live-again: the array does not play"
  sleep 20
  printf 'cycle\trss_mb\tthreads\tfds\tanon_mb\tshm_mb\tfile_mb\n' >"$out/cycles.tsv"
  cat "/proc/$app_pid/smaps" >"$out/smaps.0" 2>/dev/null
  printf '0\t%.1f\t%d\t%d\t%s\n' "$(echo "$(rss_kb "$app_pid") / 1024" | bc -l)" "$(threads "$app_pid")" "$(fds "$app_pid")" "$(rss_split "$app_pid")" >>"$out/cycles.tsv"
  for c in $(seq "$cycles"); do
    phone '{"op":"startstop"}'
    live_is false || fail "cycle $c: the array did not stop"
    sleep 3
    if ((cycle_restart)) && [[ $audio == pipewire ]]; then
      note "the audio daemon restarts"
      tests/pipewire/pw_daemon.sh restart "$out/pw" >>"$out/pw-restarts.log" 2>&1 || fail "the audio daemon did not restart"
      node_sinks
      sleep 3
    fi
    phone '{"op":"startstop"}'
    live_is true || fail "cycle $c: the array did not start again"
    sleep 10
    cat "/proc/$app_pid/smaps" >"$out/smaps.$c" 2>/dev/null
    printf '%d\t%.1f\t%d\t%d\t%s\n' "$c" "$(echo "$(rss_kb "$app_pid") / 1024" | bc -l)" "$(threads "$app_pid")" "$(fds "$app_pid")" "$(rss_split "$app_pid")" >>"$out/cycles.tsv"
  done
  column -t "$out/cycles.tsv"
  for i in $(seq "$nodes"); do stop_node "$i"; done
  end_process "$app_pid"; status=$?; app_pid=
  ((status == 0)) || fail "the program ended with status $status"
  echo "soak output in $out"
  ((${#failures[@]} == 0))
  exit
fi

# ---- samples ----
samples=$out/samples.tsv
# node_counters: the nodes' counters as the phone sees them (the program's rows); a node's own row
# holds its received count (rx in the status line the host last read from it) there instead.
printf 't_s\twho\tpid\trss_kb\tthreads\tfds\tcpu_pct\tsettings_ok\tlog_bytes\tfiles_bytes\tholes_10m\tnode_counters\n' >"$samples"
declare -A last_ticks=() last_t=() over=() node_gone=()
crashed=0 next_sample=0
# A figure over its bound fails "bounds" once per process and figure.
bound() {  # who what value limit unit
  (($3 <= $4)) && return 0
  [[ -n ${over[$1:$2]:-} ]] && return 0
  over[$1:$2]=1
  fail "bounds: $1 $2 $3${5:+ $5} over its bound of $4${5:+ $5}"
}
sample_now() {
  local t; t=$(now)
  if ! kill -0 "$app_pid" 2>/dev/null; then
    ((crashed)) || fail "crash: the program is gone at $t s"
    crashed=1
    return
  fi
  local ok=1 f
  for f in "$config_dir"/*.json; do
    [[ -e $f ]] || continue
    jq -e . "$f" >/dev/null 2>&1 || { ok=0; fail "settings-parse: settings file ${f##*/} does not parse at $t s"; }
  done
  local logsize files doc counters holes
  logsize=$(stat -c %s "$support_dir/lifecycle.log" 2>/dev/null || echo 0)
  files=$(du -sb --exclude=fill "$disk/config" "$disk/data" 2>/dev/null | awk '{s += $1} END {print s + 0}')
  doc=$(state)
  counters=$(jq -c '[.nodes[]? | {id, seen, playing, sends_late, send_errs, rej_auth, rej_stale,
                      fill_ms, derr_us}]' <<<"$doc" 2>/dev/null | tr -d '\t')
  declare -A holes=() rx=()
  while read -r f h; do [[ -n $f ]] && holes[$f]=$h; done < <(jq -r '.health.nodes[]? | "\(.uid) \(.holes_10m)"' <<<"$doc" 2>/dev/null)
  while read -r f h; do [[ -n $f ]] && rx[$f]=$h; done < <(jq -r '.nodes[]? | "\(.id) \((.status // "") |
    (capture("rx=(?<n>[0-9]+)") // {n: ""}) | .n)"' <<<"$doc" 2>/dev/null)
  local who pid sum=0
  for f in "${holes[@]}"; do sum=$((sum + f)); done
  for who in program $(seq "$nodes"); do
    if [[ $who == program ]]; then pid=$app_pid; else pid=${node_pids[who]:-}; fi
    [[ -n $pid ]] || continue
    # A node the soak did not stop is gone: it crashed (once per process).
    if ! kill -0 "$pid" 2>/dev/null; then
      [[ -n ${node_gone[$pid]:-} ]] || { node_gone[$pid]=1; fail "crash: node $who (pid $pid) is gone at $t s"; }
      continue
    fi
    local tk cpu=0 key=$who:$pid rss thr fd
    tk=$(cpu_ticks "$pid") rss=$(rss_kb "$pid") thr=$(threads "$pid") fd=$(fds "$pid")
    if [[ -n ${last_ticks[$key]:-} ]] && ((t > last_t[$key])); then
      cpu=$(echo "scale=1; 100 * ($tk - ${last_ticks[$key]}) / $ticks / ($t - ${last_t[$key]})" | bc)
    fi
    last_ticks[$key]=$tk last_t[$key]=$t
    if [[ $who == program ]]; then
      printf '%d\t%s\t%d\t%d\t%d\t%d\t%s\t%d\t%d\t%d\t%d\t%s\n' "$t" program "$pid" "$rss" "$thr" "$fd" "$cpu" "$ok" \
        "$logsize" "$files" "$sum" "${counters:-[]}" >>"$samples"
      bound program "RSS" $((rss / 1024)) "$PROGRAM_RSS_MB" MB
      bound program threads "$thr" "$PROGRAM_THREADS" ""
      bound program descriptors "$fd" "$PROGRAM_FDS" ""
    else
      printf '%d\tnode%s\t%d\t%d\t%d\t%d\t%s\t\t\t\t%s\t%s\n' "$t" "$who" "$pid" "$rss" "$thr" "$fd" "$cpu" \
        "${holes[net:soak$who]:-}" "${rx[net:soak$who]:-}" >>"$samples"
      bound "node$who" "RSS" $((rss / 1024)) "$NODE_RSS_MB" MB
      bound "node$who" threads "$thr" "$NODE_THREADS" ""
      bound "node$who" descriptors "$fd" "$NODE_FDS" ""
    fi
  done
}
# Every 10 s, a line of what the nodes' links did: the machine's load, each node's state as the
# phone sees it and the holes the program recorded (health.jsonl), to place each hole in time.
next_watch=0
watch_now() {
  (($(now) >= next_watch)) || return 0
  next_watch=$(($(now) + 10))
  state | jq -c --arg t "$(now)" --arg load "$(cut -d' ' -f1-3 /proc/loadavg)" '{t: ($t | tonumber), load: $load,
    nodes: [.nodes[]? | {id, playing, mode, sends_late, fill_ms, derr_us}],
    holes: [.health.nodes[]? | {uid, h30: .holes_30m, last_ms: .last_hole_ms, now}]}' >>"$out/health.jsonl" 2>/dev/null
}
sample_due() {
  watch_now
  (($(now) >= next_sample)) || return 0
  sample_now
  next_sample=$((next_sample + sample))
}

# ---- the household's kinds and checks ----
source "$root/bench/soak/household.sh"
choose_kinds

# ---- the run ----
# The array plays from the start (it was live when the program last quit); the schedule stops and
# starts it.
for _ in $(seq 30); do live_now && break; sleep 1; done
if live_now; then note "the array plays"; else fail "live-again: the array was live at the last quit and does not play at launch"; press_startstop false; fi
fault all start
check_live_again "the program's start" && check_playing "the program's start"
end_s=$((minutes * 60))
next_event=15 round=0
# In runs of an hour or more, once an hour from the 25th minute on, a quiet stretch: the array
# plays and only the kinds that leave every node's link alone are drawn, for 10 minutes, a sample
# and the minute its start may take, so the holes bound meets links with no fault (a busy
# schedule leaves none otherwise) and the memory slope is held (QUIET_COVER s of them, after
# each one's first QUIET_SKIP s: two stretches, or one in a run of an hour). The rounds fill most
# of a run, so the stretches come within them: each takes the next quiet kinds of the rounds, in
# their order.
quiet_len=$((QUIET_COVER + QUIET_SKIP + sample + 60)) next_quiet=1500 quiet_until=0
# The next kind of the rounds that QUIET_KINDS holds, brought forward to the round's place;
# false when none is left.
quiet_from_rounds() {
  local j t
  for ((j = round; j < ${#first_round[@]}; j++)); do
    [[ " $QUIET_KINDS " == *" ${first_round[j]} "* ]] || continue
    t=${first_round[j]}
    first_round=("${first_round[@]:0:round}" "$t" "${first_round[@]:round:j-round}" "${first_round[@]:j+1}")
    return 0
  done
  return 1
}
# Every event: when it began, its kind, the seconds it took and the checks it failed.
printf 't_s\tkind\tsecs\tfailed\n' >"$out/events.tsv"
# Every quiet stretch: when it began and when it ends.
printf 't_s\tuntil_s\n' >"$out/quiet.tsv"
declare -A drawn=()
while (($(now) < end_s)); do
  sample_due
  ((crashed)) && break
  if (($(now) >= next_event && $(now) < end_s - 30)); then
    if ((minutes >= 60 && $(now) >= next_quiet && $(now) + quiet_len < end_s)); then
      playing_first
      quiet_until=$(($(now) + quiet_len)) next_quiet=$(($(now) + 3600))
      printf '%d\t%d\n' "$(now)" "$quiet_until" >>"$out/quiet.tsv"
      note "a quiet stretch of $((quiet_len / 60)) min: only $QUIET_KINDS"
    fi
    quiet=0
    (($(now) < quiet_until)) && quiet=1
    if ((round < ${#first_round[@]})) && { ((!quiet)) || quiet_from_rounds; }; then
      kind=${first_round[round]}; round=$((round + 1))
    elif ((quiet)); then kind=$(pick quiet)
    else kind=$(pick); fi
    began=$(now)
    if [[ -z $kind ]]; then next_event=$((began + gap_min + RANDOM % gap_span)); continue; fi
    drawn[$kind]=$((${drawn[$kind]:-0} + 1))
    failed_before=${#failures[@]}
    "do_$kind"
    printf '%d\t%s\t%d\t%s\n' "$began" "$kind" $(($(now) - began)) \
      "$(printf '%s\n' "${failures[@]:failed_before}" | cut -d: -f1 | sort -u | paste -sd, -)" >>"$out/events.tsv"
    kill -0 "$app_pid" 2>/dev/null || { sample_now; break; }
    if ((week)); then
      # Start to start, and 10 s after the event at the least; a sample shows what it left.
      next_event=$((began + gap_min + RANDOM % gap_span))
      ((next_event < $(now) + 10)) && next_event=$(($(now) + 10))
      sample_now
    else
      next_event=$(($(now) + gap_min + RANDOM % gap_span))
    fi
  fi
  sleep 1
done
sample_now
for k in "${kinds[@]}"; do printf '%s=%d ' "$k" "${drawn[$k]:-0}"; done | sed 's/ $//' | { read -r d; note "kinds drawn: $d"; }
# The first rounds promise every kind once per round in runs of half an hour or more (a round
# took 15 minutes at a load of 16 on 8 cores): a schedule too slow to keep that fails rather than
# passes short.
if ((minutes >= 30 && !crashed)); then
  short=$(for k in "${kinds[@]}"; do ((${drawn[$k]:-0} >= rounds)) || printf '%s ' "$k"; done)
  [[ -z $short ]] || fail "schedule: drawn fewer than $rounds times: ${short% }"
fi

# ---- the end: the phone's changes in the settings, bounds, holes, a clean stop ----
settings=$(settings_all)
same() {  # a b: equal as numbers (to 1e-6) or as words
  [[ $1 == "$2" ]] && return 0
  [[ $1 =~ ^-?[0-9.]+$ && $2 =~ ^-?[0-9.]+$ ]] || return 1
  [[ $(echo "d = $1 - $2; if (d < 0) d = -d; d < 0.000001" | bc -l) == 1 ]]
}
if ((!crashed)); then
  # The master volume is the program's live state (the phone's document), not a setting; every
  # other change the phone made is checked in the settings files.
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
    else fail "phone-settings: the phone set $k to ${expect[$k]}; the $where hold '$got'"; fi
  done
  check_phone_settings "at the end"
  # Every node where it last said hello: its uid, address and port in the node list's setting.
  hosts=$(jq -r '.["netnode.hosts"] // "[]"' <<<"$settings")
  for i in $(seq "$nodes"); do
    [[ -n ${node_ports[i]:-} ]] || continue
    got=$(jq -r --arg u "net:soak$i" '.[] | select(.uid == $u) | "\(.host_or_ip):\(.port)"' <<<"$hosts" 2>/dev/null)
    if [[ $got == "${node_addrs[i]}:${node_ports[i]}" ]]; then note "settings hold node $i at $got"
    else fail "phone-settings: node $i serves on ${node_addrs[i]}:${node_ports[i]}; the settings hold '$got'"; fi
  done
  for i in $(seq "$nodes"); do ((forgotten[$i])) && running "$i" && check_forgot_unrouted "$i" "the end"; done
fi
# The program's RSS after it settled (5 minutes, 1 for short runs) and its highest since.
growth=$(awk -F'\t' -v settle=$((minutes <= 10 ? 60 : 300)) '$2 == "program" && $1 >= settle {
  if (!n++) first = $4; if ($4 > hi) hi = $4 } END { if (n) printf "%d %d %d", first / 1024, hi / 1024, (hi - first) / 1024 }' "$samples")
if [[ -n $growth ]]; then
  read -r settled highest grew <<<"$growth"
  ((grew <= PROGRAM_GROWTH_MB)) || fail "bounds: the program's RSS grew $grew MB after it settled ($settled -> $highest MB), over its bound of $PROGRAM_GROWTH_MB MB"
fi
# The program's RSS within each launch: from its first sample LAUNCH_SETTLE s or more after the
# launch to its highest in that launch. A relaunch starts the program's memory afresh, so the
# check above sees a leak only in the launch that reaches the run's highest; this one sees it in
# every launch that lives long enough. Each launch's figure is noted. Beside it a coarse ceiling on
# its rate over the whole launch (PROGRAM_LAUNCH_MB_PER_HOUR, in a launch that lives 10 minutes
# past its settling): the caches filling is in that rate, so it is no leak bound, but a gross leak
# fails any run, also one without quiet stretches.
while IFS=$'\t' read -r verdict line; do
  if [[ $verdict == fail ]]; then fail "bounds: $line"; else note "$line"; fi
done < <(awk -F'\t' -v settle="$LAUNCH_SETTLE" -v max="$PROGRAM_LAUNCH_GROWTH_MB" -v ceiling="$PROGRAM_LAUNCH_MB_PER_HOUR" '
  FNR == 1 { next }
  FILENAME ~ /launches/ { at[$3] = $1; num[$3] = $2; next }
  $2 == "program" && ($3 in at) && $1 >= at[$3] + settle {
    p = $3
    if (!(p in first)) { first[p] = $4; from[p] = $1; order[++n] = p }
    if ($4 > hi[p]) hi[p] = $4
    to[p] = $1; last[p] = $4
  }
  END {
    for (k = 1; k <= n; k++) {
      p = order[k]; grew = (hi[p] - first[p]) / 1024; over = (grew > max)
      span = to[p] - from[p]; rate = span > 0 ? (last[p] - first[p]) / 1024 * 3600 / span : 0
      steep = (span >= 600 && rate > ceiling)
      printf "%s\tlaunch %d: the program'"'"'s RSS grew %.1f MB within the launch (%.1f MB %d s after it, %.1f MB at most over the %.0f min after; %.1f MB per hour over them)%s%s\n",
        (over || steep ? "fail" : "note"), num[p], grew, first[p] / 1024, from[p] - at[p], hi[p] / 1024, span / 60, rate,
        (over ? sprintf(", over its bound of %d MB", max) : ""),
        (steep ? sprintf(", over the whole-launch ceiling of %d MB per hour", ceiling) : "")
    }
  }' "$out/launches.tsv" "$samples")
# The program's RSS growth per hour, taken over the quiet stretches: the stand-in for leaks too
# slow for a run of hours to reach a bound. A launch's RSS rises at events, not with time: the
# window's caches and lists fill (toast shadows up to their byte budget, a halo picture per meter
# level, 50 activity rows) and each new output or node brings a state and a sender, every one
# bounded. At a week's density a launch ends before they are full, so a slope through a whole
# launch measures the filling (45-63 MB per hour in the week runs whose caches held their bounds),
# not a leak. In a quiet stretch only kinds that fill nothing are drawn, so what grows there grows
# with time, as a leak over a week would. Each stretch's slope in one launch (from QUIET_SKIP s
# after the stretch began and LAUNCH_SETTLE s after the launch) is the median of the slopes
# between every two of its samples, so one step of a table filled once does not move it; their
# mean, weighted by the time each covers, is held once they cover QUIET_COVER s
# (bench/soak/quiet-slope.awk); a run of an hour or more is meant to hold it, and fails when it
# does not. Growth with events is the within-launch bound's: however many events a launch lives,
# it grows PROGRAM_LAUNCH_GROWTH_MB at most. The lines go to slope.txt for the table too.
while IFS=$'\t' read -r verdict line; do
  if [[ $verdict == fail ]]; then fail "bounds: $line"; else note "$line"; fi
done < <(awk -F'\t' -v settle="$LAUNCH_SETTLE" -v skip="$QUIET_SKIP" -v cover="$QUIET_COVER" \
  -v max="$PROGRAM_GROWTH_MB_PER_HOUR" -v must=$((minutes >= 60)) -f "$root/bench/soak/quiet-slope.awk" \
  "$out/quiet.tsv" "$out/launches.tsv" "$samples" | tee "$out/slope.txt")
# Holes the program recorded for a node over 10 minutes in which its link had no fault and it
# received since the sample before; the number of such samples and their highest count are noted,
# as a bound checked on few says little (bench/soak/clean-holes.awk).
while IFS=$'\t' read -r verdict line; do
  if [[ $verdict == fail ]]; then fail "holes: $line"; else note "holes: $line"; fi
done < <(awk -F'\t' -v max="$HOLES_MAX" -v faults="$LINK_FAULTS" -f "$root/bench/soak/clean-holes.awk" \
  "$out/faults.tsv" "$samples")
for i in $(seq "$nodes"); do stop_node "$i"; done
if ((!crashed)); then
  end_process "$app_pid"
  status=$?
  app_pid=
  ((status == 0)) || fail "exit-status: the program ended with status $status"
fi
# The files with a sanitizer's report, held in a variable and tested there: a pipeline that ends
# in "grep -q" can kill its writer with SIGPIPE, and under pipefail that status hides the find.
reported=$(grep -l -E 'AddressSanitizer|ThreadSanitizer|LeakSanitizer|runtime error:' "$out"/program.err "$out"/nodes/*.err 2>/dev/null)
[[ -z $reported ]] || fail "sanitizer: reports in $(echo $reported)"

# ---- the table and the plot ----
"$root/scripts/soak-report.sh" "$out" "$minutes" | tee "$out/table.txt"
if ((${#failures[@]} == 0)); then
  note "soak passed"
else
  note "soak failed, checks: $(printf '%s\n' "${failures[@]}" | cut -d: -f1 | sort -u | tr '\n' ' ')"
  printf '  %s\n' "${failures[@]}" | tee -a "$log"
fi
echo "soak output in $out"
((${#failures[@]} == 0))
