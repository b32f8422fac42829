#!/usr/bin/env bash
# What the playing program costs, with sound: starts build/quillary (or the programs given) with
# its window offscreen or on a display and the array resuming as it was left (playing), every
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
#   scripts/measure-cpu.sh [options] [program ...]
#     --display          the window on a display: a private Xvfb server (package xvfb), the
#                        program on Qt's xcb platform; else the offscreen platform
#     --only sim|pipewire   one of the two audio systems only
#     --rounds N         N rounds (1); each round measures every program given in turn, the
#                        order reversed every other round, so a before and an after build
#                        measured together share the machine's load alike
#     --seconds S        seconds to measure (20)
#     --settle S         seconds to settle before measuring (8)
# With several programs or rounds it ends with a table of medians per program and audio system:
# whole process, GUI thread and audio data thread, and every window's figures with the load
# average at its end.
#
# Everything the program writes goes to a fresh temporary folder (settings, support files, its
# single-instance lock, the daemon), so it runs beside another copy and leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
programs=()
window=20
settle=8
rounds=1
only=
display=
usage() {
  sed -n '/^#   scripts\/measure-cpu.sh/,/^# With several/p' "$0" >&2
  exit 2
}
while (($#)); do
  case $1 in
    --display) display=1 ;;
    --only) only=${2:?}; shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --seconds) window=${2:?}; shift ;;
    --settle) settle=${2:?}; shift ;;
    -h | --help) usage ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) programs+=("$1") ;;
  esac
  shift
done
((${#programs[@]})) || programs=(build/quillary)
[[ -z $only || $only == sim || $only == pipewire ]] || usage
for program in "${programs[@]}"; do
  [[ -x $program ]] || { echo "no program at $program (build the quillary target)" >&2; exit 1; }
done
if [[ -n $display ]] && ! command -v Xvfb >/dev/null; then
  echo "--display needs Xvfb (scripts/deps.sh installs the package xvfb)" >&2
  exit 1
fi

work=$(mktemp -d)
pid=
player=
daemon=
xvfb=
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
  if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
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

# Clock ticks (utime + stime) of the process and of each thread, by thread id, read by one
# process in one go (on a busy machine a process per thread would stretch the reading over
# seconds).
ticks() {
  python3 - "$pid" <<'PY'
import os, sys
pid = sys.argv[1]
def ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime and stime
print("process", ticks(f"/proc/{pid}/stat"))
for task in os.listdir(f"/proc/{pid}/task"):
    try:
        print(task, ticks(f"/proc/{pid}/task/{task}/stat"))
    except OSError:
        pass
PY
}
names() {
  for task in /proc/"$pid"/task/*; do
    printf '%s\t%s\n' "${task##*/}" "$(cat "$task/comm" 2>/dev/null)"
  done
}

# The window's platform: the private display, else offscreen.
platform=(QT_QPA_PLATFORM=offscreen)
if [[ -n $display ]]; then
  # Xvfb picks a free display number and writes it to the descriptor given.
  exec {displayFd}<> <(:)
  Xvfb -displayfd "$displayFd" -screen 0 1920x1200x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  read -r -t 10 -u "$displayFd" number || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  exec {displayFd}<&-
  platform=(QT_QPA_PLATFORM=xcb DISPLAY=":$number" WAYLAND_DISPLAY=)
  echo "== window on the private display :$number (Xvfb, 1920 x 1200)"
else
  echo "== window on the offscreen platform"
fi

# measure <label> <program> <run folder> <environment...>: starts the program with its settings
# in <run folder>/config and that environment, waits the settling time, prints the figures of
# the measuring window, adds them to $work/results and stops the program.
measure() {
  local label=$1 program=$2 run=$3
  shift 3
  mkdir -p "$run/support" "$run/downloads" "$run/desktop" "$run/runtime"
  chmod 700 "$run/runtime"
  env "${platform[@]}" QUILLARY_CONFIG_DIR="$run/config" QUILLARY_SUPPORT_DIR="$run/support" \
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

  echo "== $label: $program (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  grep -m1 '^Audio: ' "$run/out.log" || true
  python3 - "$hz" "$start" "$end" "$pid" "$rss" "$work/results" "$label" "$program" "$(cut -d' ' -f1 /proc/loadavg)" <<PY
import sys
hz, start, end, pid, rss = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
results, label, program_path, load = sys.argv[6], sys.argv[7], sys.argv[8], sys.argv[9]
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
gui = sum(s for s, n, g in rows if g)
print(f"{'= GUI thread':28s} {gui:6.2f} %")
# The audio data thread: the simulation's IO thread, else PipeWire's data loop (named like
# the program where the loop cannot name its thread), the busiest such thread.
program = "$(basename "$program")"[:15]
data = [s for s, n, g in rows if not g and (n.startswith(("data-loop", "sim.audio.io")) or n == program)]
print(f"{'= audio data thread':28s} {max(data, default=0):6.2f} %")
whole = 100 * (after['process'] - before.get('process', 0)) / hz / wall
with open(results, "a") as f:
    f.write(f"{label}\t{program_path}\t{whole:.3f}\t{gui:.3f}\t{max(data, default=0):.3f}\t{load}\n")
PY
  if [[ -n $duringPid ]]; then wait "$duringPid" || true; fi
  if [[ -s $run/during.log ]]; then cat "$run/during.log"; fi
  stopProgram
}

# Each round measures every program in turn, the order reversed every other round.
order() {
  local round=$1 i
  if ((round % 2)); then
    for ((i = ${#programs[@]} - 1; i >= 0; i--)); do echo "$i"; done
  else
    for ((i = 0; i < ${#programs[@]}; i++)); do echo "$i"; done
  fi
}

simLabel="simulated audio system, three devices"
if [[ $only != pipewire ]]; then
  for ((round = 0; round < rounds; round++)); do
    for i in $(order "$round"); do
      run=$work/sim-$round-$i
      settings "$run/config" BuiltInSpeakerDevice=L,R USB-DAC-4711=C,SUB HDMI-Soundbar-51=RL,RR
      measure "$simLabel" "${programs[$i]}" "$run" QUILLARY_AUDIO=sim QUILLARY_SIM_TAP_WAV="$work/tap.wav"
    done
  done
fi

# The private PipeWire daemon, when one starts here.
pwLabel="private PipeWire daemon, two speakers"
if [[ $only == sim ]]; then
  :
elif command -v pw-play >/dev/null && tests/pipewire/pw_daemon.sh start "$work/pw" >"$work/pw.log" 2>&1; then
  daemon=$work/pw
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
  for ((round = 0; round < rounds; round++)); do
    for i in $(order "$round"); do
      run=$work/pwrun-$round-$i
      settings "$run/config" test-sink-a=L test-sink-b=R
      during="bash '$work/levels.sh' '$daemon' '$run'"
      measure "$pwLabel" "${programs[$i]}" "$run" QUILLARY_AUDIO=pipewire PIPEWIRE_RUNTIME_DIR="$daemon/runtime"
      during=
    done
  done
else
  echo "== PipeWire: no private daemon could be started here ($(tail -n 1 "$work/pw.log" 2>/dev/null))"
fi

# Medians per audio system and program, when there is more than one figure to sum up.
if ((rounds > 1 || ${#programs[@]} > 1)) && [[ -s $work/results ]]; then
  python3 - "$work/results" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
groups = {}
for label, program, whole, gui, data, load in rows:
    groups.setdefault((label, program), []).append((float(whole), float(gui), float(data), load))
print("== medians (% of a core), rounds in brackets")
print(f"{'':44s} {'whole':>7s} {'GUI':>7s} {'audio':>7s}  all whole / GUI (1-minute load average)")
for (label, program), figures in groups.items():
    med = [statistics.median(f[k] for f in figures) for k in range(3)]
    spread = " ".join(f"{w:.2f}/{g:.2f} ({load})" for w, g, _, load in figures)
    print(f"{label[:22] + ': ' + program:44s} {med[0]:7.2f} {med[1]:7.2f} {med[2]:7.2f}  [{len(figures)}] {spread}")
PY
fi
