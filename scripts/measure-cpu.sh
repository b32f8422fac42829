#!/usr/bin/env bash
# What the playing program costs: starts build/quillary (or the program given) on the simulated
# audio system with its window on the offscreen platform, three simulated devices routed (the
# built-in speaker L/R, the USB converter C/SUB, the soundbar RL/RR) and the array resuming as it
# was left (playing), a looped music-like signal in the tap. After a settling time it reads
# /proc/<pid>/stat and /proc/<pid>/task/*/stat over a window and prints the CPU share of a core
# for the whole process and each thread (the GUI thread is the one named like the program).
#
#   scripts/measure-cpu.sh [program] [seconds to measure, 20] [seconds to settle, 8]
#
# Everything the program writes goes to a fresh temporary folder (settings, support files, its
# single-instance lock), so it runs beside another copy and leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/quillary}
window=${2:-20}
settle=${3:-8}
[[ -x $program ]] || { echo "no program at $program (build the quillary target)" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/config" "$work/support" "$work/runtime" "$work/downloads" "$work/desktop"
chmod 700 "$work/runtime"
python3 - "$work" <<'EOF'
import base64, json, math, random, struct, sys, wave
work = sys.argv[1]

def device(roles):
    blob = {"rolesV2": {str(i + 1): [r] for i, r in enumerate(roles)},
            "trims": {str(i + 1): 0.0 for i in range(len(roles))},
            "preset": "Music", "loud": 0.0, "bass": 0.0, "exciter": 0.0, "bleed": 0.0, "xover": 0.0,
            "delay": 0.0, "posX": None, "posY": None, "eqOn": None, "center": None, "userPlaced": None}
    return {"$data": base64.b64encode(json.dumps(blob).encode()).decode()}

settings = {
    "setupDone": True,
    "wasLive": True,
    "dev:BuiltInSpeakerDevice": device(["L", "R"]),
    "dev:USB-DAC-4711": device(["C", "SUB"]),
    "dev:HDMI-Soundbar-51": device(["RL", "RR"]),
}
with open(f"{work}/config/defaults.json", "w") as f:
    json.dump(settings, f)

# Four seconds of stereo noise whose loudness follows a 2 Hz beat and a 0.25 Hz swell.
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
EOF

env QUILLARY_AUDIO=sim QT_QPA_PLATFORM=offscreen QUILLARY_SIM_TAP_WAV="$work/tap.wav" \
  QUILLARY_CONFIG_DIR="$work/config" QUILLARY_SUPPORT_DIR="$work/support" \
  QUILLARY_DOWNLOADS_DIR="$work/downloads" QUILLARY_DESKTOP_DIR="$work/desktop" \
  XDG_RUNTIME_DIR="$work/runtime" QUILLARY_REMOTE_PORT=0 QUILLARY_RETURN_PORT=0 \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
  "$program" >"$work/out.log" 2>&1 &
pid=$!
sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "the program ended early:" >&2; cat "$work/out.log" >&2; exit 1; }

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
before=$(ticks)
start=$(date +%s.%N)
sleep "$window"
after=$(ticks)
end=$(date +%s.%N)
rss=$(awk '/VmRSS/ {print $2 / 1024 " MB"}' "/proc/$pid/status")
threadNames=$(names)
hz=$(getconf CLK_TCK)

python3 - "$hz" "$start" "$end" "$pid" "$rss" <<EOF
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
    label = names.get(tid, "?") + (" (GUI thread)" if tid == pid else "")
    rows.append((share, f"{label:28s} {share:6.2f} %"))
for share, row in sorted(rows, reverse=True):
    if share > 0:
        print(row)
EOF
