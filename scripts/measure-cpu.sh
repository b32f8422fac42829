#!/usr/bin/env bash
# What the playing program costs, with sound: starts build/quillary (or the program given) with
# its window on the offscreen platform and the array resuming as it was left (playing), every
# routed device voiced at a new device's defaults, and a looped music-like signal in the tap
# that moves the meters. After a settling time it reads /proc/<pid>/stat and
# /proc/<pid>/task/*/stat over a window and prints the CPU share of a core for the whole process
# and each thread, then the GUI thread (the one named like the program) and the audio data
# thread on lines of their own. It measures twice when it can:
#   1. on the simulated audio system: three devices routed (the built-in speaker L/R, the USB
#      converter C/SUB, the soundbar RL/RR);
#   2. on a private PipeWire daemon (tests/pipewire/pw_daemon.sh in a temporary folder) when one
#      can be started here: two speakers, the null sinks "test-sink-a" (L) and "test-sink-b" (R),
#      the signal played into the tap with pw-play.
# Each run prints the machine's load average: other work on the machine skews the figures.
#
#   scripts/measure-cpu.sh [program] [seconds to measure, 20] [seconds to settle, 8]
#
# Everything the program writes goes to a fresh temporary folder (settings, support files, its
# single-instance lock, the daemon), so it runs beside another copy and leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/quillary}
window=${2:-20}
settle=${3:-8}
[[ -x $program ]] || { echo "no program at $program (build the quillary target)" >&2; exit 1; }

work=$(mktemp -d)
pid=
player=
daemon=
stopProgram() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  pid=
}
cleanup() {
  stopProgram
  if [[ -n $player ]]; then
    kill -- "-$player" 2>/dev/null || kill "$player" 2>/dev/null || true
  fi
  if [[ -n $daemon ]]; then tests/pipewire/pw_daemon.sh stop "$daemon" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# settings <folder> <uid>=<role,role> ...: the saved settings of one run; each device is voiced
# at a new device's defaults (preset Movie, loud 1, bass 0.7, exciter 0.5, crossover 120 Hz,
# delay 8 ms), so the array plays at its usual gain.
settings() {
  mkdir -p "$1"
  python3 - "$@" <<'PY'
import base64, json, sys
folder, devices = sys.argv[1], sys.argv[2:]

def device(roles):
    blob = {"rolesV2": {str(i + 1): [r] for i, r in enumerate(roles)},
            "trims": {str(i + 1): 0.0 for i in range(len(roles))},
            "preset": "Movie", "loud": 1.0, "bass": 0.7, "exciter": 0.5, "bleed": 0.0, "xover": 120.0,
            "delay": 8.0, "posX": None, "posY": None, "eqOn": None, "center": 1.0, "userPlaced": None}
    return {"$data": base64.b64encode(json.dumps(blob).encode()).decode()}

settings = {"setupDone": True, "wasLive": True}
for entry in devices:
    uid, roles = entry.split("=")
    settings["dev:" + uid] = device(roles.split(","))
with open(f"{folder}/defaults.json", "w") as f:
    json.dump(settings, f)
PY
}

# Four seconds of stereo noise whose loudness follows a 2 Hz beat and a 0.25 Hz swell.
python3 - "$work" <<'PY'
import math, random, struct, sys, wave
work = sys.argv[1]
rate, seconds = 48000, 4
rng = random.Random(12345)
frames = bytearray()
for i in range(rate * seconds):
    t = i / rate
    beat = math.exp(-8 * math.fmod(t, 0.5))
    swell = 0.55 + 0.45 * math.sin(2 * math.pi * 0.25 * t)
    gain = 0.4 * swell * (0.25 + 0.75 * beat)
    for _ in range(2):
        frames += struct.pack("<h", int(32767 * gain * (rng.random() * 2 - 1)))
with wave.open(f"{work}/tap.wav", "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(bytes(frames))
PY

# Clock ticks (utime + stime) of the process and of each thread, by thread id.
ticks() {
  local stat
  stat=$(cat "/proc/$pid/stat")
  echo "process ${stat##*) }" | awk '{print "process", $13 + $14}'
  for task in /proc/"$pid"/task/*; do
    stat=$(cat "$task/stat" 2>/dev/null) || continue
    echo "${task##*/} ${stat##*) }" | awk '{print $1, $13 + $14}'
  done
}
names() {
  for task in /proc/"$pid"/task/*; do
    printf '%s\t%s\n' "${task##*/}" "$(cat "$task/comm" 2>/dev/null)"
  done
}

# measure <label> <run folder> <environment...>: starts the program with its settings in
# <run folder>/config and that environment, waits the settling time, prints the figures of the
# measuring window and stops the program.
measure() {
  local label=$1 run=$2
  shift 2
  mkdir -p "$run/support" "$run/downloads" "$run/desktop" "$run/runtime"
  chmod 700 "$run/runtime"
  env QT_QPA_PLATFORM=offscreen QUILLARY_CONFIG_DIR="$run/config" QUILLARY_SUPPORT_DIR="$run/support" \
    QUILLARY_DOWNLOADS_DIR="$run/downloads" QUILLARY_DESKTOP_DIR="$run/desktop" \
    XDG_RUNTIME_DIR="$run/runtime" QUILLARY_REMOTE_PORT=0 QUILLARY_RETURN_PORT=0 \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "$@" \
    "$program" >"$run/out.log" 2>&1 &
  pid=$!
  sleep "$settle"
  kill -0 "$pid" 2>/dev/null || { echo "the program ended early:" >&2; cat "$run/out.log" >&2; exit 1; }

  local before after start end rss threadNames hz
  before=$(ticks)
  start=$(date +%s.%N)
  local duringPid=
  if [[ -n ${during:-} ]]; then
    bash -c "$during" >"$run/during.log" 2>&1 &
    duringPid=$!
  fi
  sleep "$window"
  after=$(ticks)
  end=$(date +%s.%N)
  rss=$(awk '/VmRSS/ {print $2 / 1024 " MB"}' "/proc/$pid/status")
  threadNames=$(names)
  hz=$(getconf CLK_TCK)

  echo "== $label (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  grep -m1 '^Audio: ' "$run/out.log" || true
  python3 - "$hz" "$start" "$end" "$pid" "$rss" <<PY
import sys
hz, start, end, pid, rss = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
wall = end - start
def table(text):
    return {k: int(v) for k, v in (line.split() for line in text.strip().splitlines())}
before, after = table("""$before"""), table("""$after""")
names = dict(line.split("\t", 1) if "\t" in line else (line, "") for line in """$threadNames""".strip().splitlines())
print(f"{wall:.1f} s measured, resident {rss}")
print(f"{'whole process':28s} {100 * (after['process'] - before.get('process', 0)) / hz / wall:6.2f} % of a core")
rows = []
for tid, t in after.items():
    if tid == "process":
        continue
    share = 100 * (t - before.get(tid, 0)) / hz / wall
    rows.append((share, names.get(tid, "?"), tid == pid))
for share, name, gui in sorted(rows, reverse=True):
    if share > 0:
        print(f"{name + (' (GUI thread)' if gui else ''):28s} {share:6.2f} %")
print(f"{'= GUI thread':28s} {sum(s for s, n, g in rows if g):6.2f} %")
# The audio data thread: the simulation's IO thread, else PipeWire's data loop (named like
# the program where the loop cannot name its thread), the busiest such thread.
program = "$(basename "$program")"[:15]
data = [s for s, n, g in rows if not g and (n.startswith(("data-loop", "sim.audio.io")) or n == program)]
print(f"{'= audio data thread':28s} {max(data, default=0):6.2f} %")
PY
  if [[ -n $duringPid ]]; then wait "$duringPid" || true; fi
  if [[ -s $run/during.log ]]; then cat "$run/during.log"; fi
  stopProgram
}

settings "$work/sim/config" BuiltInSpeakerDevice=L,R USB-DAC-4711=C,SUB HDMI-Soundbar-51=RL,RR
measure "simulated audio system, three devices" "$work/sim" QUILLARY_AUDIO=sim QUILLARY_SIM_TAP_WAV="$work/tap.wav"

# The private PipeWire daemon, when one starts here.
if command -v pw-play >/dev/null && tests/pipewire/pw_daemon.sh start "$work/pw" >"$work/pw.log" 2>&1; then
  daemon=$work/pw
  settings "$work/pwrun/config" test-sink-a=L test-sink-b=R
  # The signal loops into the tap for as long as the run lasts (its own process group, ended
  # with the run).
  setsid bash -c "source '$daemon/env'; while true; do pw-play --target QuillaryTap_UID '$work/tap.wav' || sleep 1; done" \
    >/dev/null 2>&1 &
  player=$!
  # While measuring, one second of each speaker is recorded: its level shows that sound plays.
  cat >"$work/levels.sh" <<'SH'
source "$1/env"
for sink in test-sink-a test-sink-b; do
  timeout -s INT 1.5 pw-record --target "$sink" -P '{ stream.capture.sink=true }' --rate 48000 --channels 2 \
    --format s16 "$2/$sink.wav"
  python3 - "$2/$sink.wav" "$sink" <<'PY'
import math, struct, sys, wave
w = wave.open(sys.argv[1])
n = w.getnframes()
d = struct.unpack("<%dh" % (2 * n), w.readframes(n))
peak = max((abs(v) for v in d[0::2]), default=0) / 32768
print("%-28s %6.1f dBFS peak" % (sys.argv[2] + " plays", 20 * math.log10(peak) if peak > 0 else float("-inf")))
PY
done
SH
  during="bash '$work/levels.sh' '$daemon' '$work'"
  measure "private PipeWire daemon, two speakers" "$work/pwrun" QUILLARY_AUDIO=pipewire \
    PIPEWIRE_RUNTIME_DIR="$daemon/runtime"
  during=
else
  echo "== PipeWire: no private daemon could be started here ($(tail -n 1 "$work/pw.log" 2>/dev/null))"
fi
