#!/usr/bin/env bash
# Records the scene-bus golden table: builds scene_golden_record, runs the golden mixture through
# a fresh extraction bus and writes src/evaluation/scene/SceneGoldenTable.cpp (the twelve fingerprints
# and their label, the short id of the commit they were recorded from). Refuses a tree with
# uncommitted changes, so the label names exactly the code that produced the table.
# Usage: scripts/record-scene-golden.sh [build dir] [reason]   (default: build; the reason for
# recording the table anew, written into its header beside the provenance line)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "$(git status --porcelain)" ]; then
  echo "record-scene-golden: the tree has uncommitted changes; commit them first" >&2
  exit 1
fi
build="${1:-build}"
reason="${2:-}"
type=RelWithDebInfo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "$build" -j3 --target scene_golden_record
commit="$(git rev-parse --short=7 HEAD)"
kiss="$(dpkg-query -W -f='${Version}' libkissfft-dev 2>/dev/null || echo unknown)"
cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
out=src/evaluation/scene/SceneGoldenTable.cpp
"$build/tests/scene_golden_record" "$commit" "$type" "$kiss" "${cpu:-unknown}" > "$out.tmp"
if [ -n "$reason" ]; then
  # The reason goes below the provenance line (line 2), as a comment.
  printf '%s\n' "$reason" | fold -s -w 96 | sed 's/ *$//' | sed 's|^|// Reason: |; 2,$s|^// Reason: |//   |' > "$out.reason"
  sed -i "2r $out.reason" "$out.tmp"
  rm -f "$out.reason"
fi
mv "$out.tmp" "$out"
echo "record-scene-golden: wrote $out (label $commit)"
