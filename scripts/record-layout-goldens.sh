#!/bin/sh
# Records the golden lane, plan and plan-extra blocks of the layout checks into
# src/evaluation/layout/golden/ from this build, each with a provenance text. Run it on the machine kind
# CI runs on, and only from a build whose golden checks pass apart from the recorded constants.
# Usage: scripts/record-layout-goldens.sh [build-dir] [reason]   (the reason for recording anew,
# written at the end of each provenance text)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
reason=${2:-}
golden=src/evaluation/layout/golden
cmake --build "$build" -j3 --target quillary
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$scratch/report.txt
# The layout report in record mode, on the simulated audio system with private folders; its
# record blocks follow the report.
mkdir -p "$scratch/home"
env QUILLARY_AUDIO=sim QUILLARY_REMOTE_PORT=0 QUILLARY_RETURN_PORT=0 \
  XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" HOME="$scratch/home" \
  LAYOUT_EVAL=1 LAYOUT_RECORD=1 "$build/quillary" > "$out"

# Lines between "BEGIN name" and "END name", joined by line feeds with none after the last.
cut_block() {
  awk -v name="$1" '$0 == "END " name { on = 0 } on { print } $0 == "BEGIN " name { on = 1 }' "$out" |
    perl -pe 'chomp if eof' > "$2"
}
cut_block LAYOUT_RECORD "$golden/lanes.txt"
cut_block PLAN_RECORD "$golden/plans.txt"
cut_block PLAN_EXTRA_RECORD "$golden/plan-extras.txt"

type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
# The evaluation library's compile line (a unity build compiles LayoutGoldenLanes.cpp inside one
# of its Unity files, so the line is found by the target's folder).
flags=$(grep -m 1 -oE '"command": "[^"]*(LayoutGoldenLanes\.cpp|quillary_evaluation\.dir/Unity/[^"]*)' "$build/compile_commands.json" |
  grep -oE ' -(O[0-9s]|g|DNDEBUG|ffp-contract=[a-z]+|march=[^ ]+)' | tr -d '\n' | sed 's/^ //')
compiler=$(${CXX:-g++} --version | head -n 1)
kiss=$(pkg-config --modversion kissfft-float 2>/dev/null || echo unknown)
glibc=$(ldd --version | head -n 1 | sed 's/.* //')
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
commit=$(git rev-parse --short HEAD)
date=$(date -u +%Y-%m-%dT%H:%MZ)
for name in lanes plans plan-extras; do
  printf '%s block: commit %s, %s (%s), %s, KissFFT %s, glibc %s, %s, %s' \
    "$name" "$commit" "$type" "$flags" "$compiler" "$kiss" "$glibc" "$cpu" "$date" > "$golden/$name.provenance.txt"
  if [ -n "$reason" ]; then printf '; recorded anew: %s' "$reason" >> "$golden/$name.provenance.txt"; fi
done
wc -l "$golden"/*.txt
