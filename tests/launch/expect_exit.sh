#!/usr/bin/env bash
# Runs the quillary executable with a private settings and support folder and passes only when
# it exits with the given status and its output has the given line.
#   expect_exit.sh <status> <line> <quillary>
set -uo pipefail
want=$1 line=$2 exe=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data HOME=$scratch/home
mkdir -p "$HOME"
"$exe" >"$scratch/out.txt" 2>&1
status=$?
cat "$scratch/out.txt"
if ((status != want)); then echo "exit status $status, expected $want"; exit 1; fi
grep -Fxq -- "$line" "$scratch/out.txt" || { echo "missing line: $line"; exit 1; }
exit 0
