#!/usr/bin/env bash
# HARNESS_EXPORT into a fresh folder: exit status 0, the one summary line naming the folder, and
# 24 WAV files: six references of 288,000 frames and eighteen processed files of 263,232 frames,
# each with the chunk and data sizes of its frame count.
set -uo pipefail
exe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data HOME=$scratch/home
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
folder=$(mktemp -d)
trap 'rm -rf "$scratch" "$folder"' EXIT
HARNESS_EXPORT=$folder "$exe" >"$scratch/out.txt" 2>"$scratch/err.txt"
status=$?
cat "$scratch/out.txt"; sed 's/^/stderr: /' "$scratch/err.txt"
fail() { echo "FAIL: $*"; exit 1; }
((status == 0)) || fail "exit status $status"
[[ $(cat "$scratch/out.txt") == "exported 6 items × 4 conditions to $folder" ]] || fail "summary line"
count=$(find "$folder" -type f | wc -l)
((count == 24)) || fail "$count files, expected 24"
# u32 FILE OFFSET: the little-endian 32-bit field at OFFSET.
u32() { od -An -tu4 -j "$2" -N4 --endian=little "$1" | tr -d ' '; }
check() {
  local file=$1 frames=$2
  [[ -f $file ]] || fail "missing $file"
  local size; size=$(stat -c %s "$file")
  ((size == 44 + 4 * frames)) || fail "$file: $size bytes"
  (($(u32 "$file" 4) == 36 + 4 * frames)) || fail "$file: chunk size"
  (($(u32 "$file" 40) == 4 * frames)) || fail "$file: data size"
}
for name in dialogueFilm orchestralWide electronicBass sparseAcoustic hardPanned delayPanned; do
  check "$folder/${name}_reference.wav" 288000
  for sep in 00 05 10; do check "$folder/${name}_sep$sep.wav" 263232; done
done
echo "harness export ok"
