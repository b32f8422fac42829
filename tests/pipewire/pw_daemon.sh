#!/usr/bin/env bash
# Starts or stops a private PipeWire daemon with its session manager for the integration tests:
#   pw_daemon.sh start <dir>   starts dbus + pipewire + wireplumber with every XDG folder and HOME
#                              inside <dir>, waits until the daemon answers, writes <dir>/env, and
#                              adds the fake speakers (null sinks "test-sink-a", 2 channels, and
#                              "test-sink-b", 6 channels), a fake microphone (virtual source
#                              "test-mic", 1 channel, fed by playing into it) and the tap
#                              "Quillary" (2 channels, its monitor carrying its volumes and mute)
#   pw_daemon.sh stop <dir>    stops every process it started
#   pw_daemon.sh restart <dir> stops the daemon and starts a fresh one in its place (an audio
#                              server restart, as clients see it), leaving it running
#   pw_daemon.sh outage <dir>  the same, but the folder stays as it was: the session manager's
#                              remembered defaults survive, and so do the test's own drop-ins in
#                              <dir>/pwconf/pipewire.conf.d (a device declared there comes back
#                              with the daemon, before anything a client adds, as a sound card does)
# Nothing outside <dir> is touched, so a desktop's own audio server and its remembered defaults
# stay as they are. The graph runs at 48 kHz with a 512-frame quantum.
set -uo pipefail
cmd=${1:?start|stop}
dir=${2:?folder}

stop() {
  if [[ -f $dir/pgid ]]; then
    pgid=$(cat "$dir/pgid")
    kill -TERM -- "-$pgid" 2>/dev/null
    for _ in $(seq 50); do kill -0 -- "-$pgid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pgid" 2>/dev/null
    rm -f "$dir/pgid"
  fi
}

if [[ $cmd == stop ]]; then
  stop
  exit 0
fi
keep=0
if [[ $cmd == restart || $cmd == outage ]]; then
  stop
  [[ $cmd == outage ]] && keep=1
  cmd=start
fi

for tool in pipewire wireplumber dbus-run-session pw-cli; do
  if ! command -v "$tool" >/dev/null; then
    echo "PipeWire test daemon: '$tool' is missing (run scripts/deps.sh)" >&2
    exit 1
  fi
done

stop
((keep)) || rm -rf "$dir"
mkdir -p "$dir"/{runtime,config,pwconf/pipewire.conf.d,state,data,home}
chmod 700 "$dir/runtime"
# The daemon reads its configuration from $dir/pwconf alone (PIPEWIRE_CONFIG_DIR on its command
# line), so a fragment installed in /etc/pipewire on this machine (such as our own tap's) never
# reaches the test graph. That folder holds the packaged main file and the test's drop-in.
cp /usr/share/pipewire/pipewire.conf "$dir/pwconf/pipewire.conf" || {
  echo "PipeWire test daemon: /usr/share/pipewire/pipewire.conf is missing" >&2
  exit 1
}
cat >"$dir/pwconf/pipewire.conf.d/quillary-test.conf" <<'CONF'
# The test graph: 48 kHz with a fixed 512-frame quantum, also inside a virtual machine.
context.properties = {
    default.clock.rate        = 48000
    default.clock.quantum     = 512
    default.clock.min-quantum = 512
    default.clock.max-quantum = 512
    vm.overrides = {
        default.clock.min-quantum = 512
    }
}
CONF

# The session manager of the test daemon leaves the machine's own hardware alone (sound cards,
# Bluetooth, cameras): a desktop's audio server keeps its devices while the tests run.
mkdir -p "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
cat >"$dir/config/wireplumber/main.lua.d/60-quillary-test.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
cat >"$dir/config/wireplumber/bluetooth.lua.d/60-quillary-test.lua" <<'LUA'
bluez_monitor.enabled = false
LUA
# WirePlumber 0.4 suspends a node that went idle by a timer that outlives the node: a test sink
# destroyed within five seconds of going idle crashes the session manager when the timer fires
# (a segfault in libwireplumber). The test graph's session manager suspends nothing: this
# script, found before the packaged one, takes its place.
mkdir -p "$dir/config/wireplumber/scripts"
echo "-- Idle nodes stay as they are in the test graph." >"$dir/config/wireplumber/scripts/suspend-node.lua"

cat >"$dir/env" <<ENV
export HOME=$dir/home
export XDG_RUNTIME_DIR=$dir/runtime
export XDG_CONFIG_HOME=$dir/config
export XDG_STATE_HOME=$dir/state
export XDG_DATA_HOME=$dir/data
export PIPEWIRE_RUNTIME_DIR=$dir/runtime
unset PIPEWIRE_REMOTE
ENV
# shellcheck disable=SC1091
source "$dir/env"
export DISABLE_RTKIT=1 PIPEWIRE_LOG_SYSTEMD=false

# Only the daemon gets PIPEWIRE_CONFIG_DIR: a client with it set would look for its client.conf
# there too. Debug level 3 logs every configuration file the daemon loads.
export QUILLARY_PW_CONFIG_DIR=$dir/pwconf
# A session manager that ends by a fault is started again a second later, as the desktop's
# service manager does (its unit says Restart=on-failure); the log says how it ended, so a test
# that met its absence can tell. Its own parts log at debug level (each object it is told of,
# each parameter it asks a node for or sets on it, each round trip and when its answer came, each
# item it activates and links; not the PipeWire library's internals): when it stops answering,
# the log's end shows what it was waiting for. That is about 2 MB a minute while the tests run;
# the log starts afresh with each daemon.
setsid dbus-run-session -- sh -c \
  'PIPEWIRE_CONFIG_DIR="$QUILLARY_PW_CONFIG_DIR" PIPEWIRE_DEBUG=3 pipewire & sleep 0.5
   while :; do
     WIREPLUMBER_DEBUG="D:wp,wp-*,m-*,script/*,wireplumber" wireplumber; s=$?
     [ $s -eq 0 ] && { echo "session manager: wireplumber ended with status 0"; break; }
     echo "session manager: wireplumber ended with status $s; started again in 1 s"; sleep 1
   done & wait' \
  >"$dir/daemon.log" 2>&1 </dev/null &
echo $! >"$dir/pgid"

# A graph tool waits until the session manager admits it, and one that came while the session
# manager was starting and saw it end by a fault (restarted above) is never answered: every tool
# here is cut after a bound: the daemon is asked again until it answers, a sink cut fails the start.
tool() { timeout -k 2 10 "$@"; }

null_node() {  # class, uid, description, channels, positions, extra properties
  tool pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$2 node.description=\"$3\"
    media.class=$1 audio.channels=$4 audio.position=[$5] object.linger=true $6 }" >/dev/null
}

answered=$((SECONDS + 30))
while ((SECONDS < answered)); do
  if tool pw-cli info 0 >/dev/null 2>&1; then
    if grep -q "loaded config '/etc/pipewire" "$dir/daemon.log"; then
      echo "PipeWire test daemon: it loaded configuration from /etc/pipewire:" >&2
      grep "loaded config" "$dir/daemon.log" >&2
      stop
      exit 1
    fi
    # Wait for the session manager to publish its default metadata: without it no client can
    # set the default output (the tap). On a busy machine that takes seconds. One that has not
    # in 30 s is stuck: what it was doing is said, and it is killed, which its loop above
    # answers with a fresh one; a second that does not either fails the start.
    published=0
    for attempt in 1 2; do
      until=$((SECONDS + 30))
      while ((SECONDS < until)); do
        tool pw-cli ls Metadata 2>/dev/null | grep -q '"default"' && published=1 && break 2
        sleep 0.1
      done
      echo "PipeWire test daemon: the session manager published no default metadata in 30 s; its state and last lines:" >&2
      ps -o pid,stat,etime,time,wchan:24,comm --sid "$(cat "$dir/pgid")" >&2
      grep -aE '^[A-Z] [0-9]{2}:[0-9]{2}:|^session manager:' "$dir/daemon.log" | tail -n 20 | cut -c1-300 >&2
      ((attempt == 2)) && break
      echo "PipeWire test daemon: killing the session manager; it is started again" >&2
      kill -KILL $(ps -o pid=,comm= --sid "$(cat "$dir/pgid")" | awk '$2 == "wireplumber" {print $1}') 2>/dev/null
    done
    if ((!published)); then
      stop
      exit 1
    fi
    null_node Audio/Sink test-sink-a "Test Sink A" 2 "FL FR" "" &&
      null_node Audio/Sink test-sink-b "Test Sink B" 6 "FL FR FC LFE SL SR" "" &&
      null_node Audio/Source/Virtual test-mic "Test Microphone" 1 "MONO" "" &&
      null_node Audio/Sink QuillaryTap_UID "Quillary tap (array input)" 2 "FL FR" \
        "node.nick=\"Quillary tap (array input)\" quillary.tap.name=Quillary quillary.tap=true monitor.channel-volumes=true" &&
      exit 0
    echo "PipeWire test daemon: could not create the test sinks; what its log says of the session manager:" >&2
    grep -a "session manager:" "$dir/daemon.log" >&2
    stop
    exit 1
  fi
  sleep 0.1
done
echo "PipeWire test daemon did not answer within 30 s; its log:" >&2
cat "$dir/daemon.log" >&2
stop
exit 1
