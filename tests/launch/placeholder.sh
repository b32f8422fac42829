#!/usr/bin/env bash
# Runs the quillary executable with a launch-mode variable whose runner is not built yet (the
# variable is set by the caller): it must print "<VARIABLE>: this launch mode is not built yet"
# on standard error, nothing on standard output, and exit with status 3.
set -uo pipefail
exe=$1 variable=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data HOME=$scratch/home
mkdir -p "$HOME"
"$exe" >"$scratch/out.txt" 2>"$scratch/err.txt"
status=$?
cat "$scratch/out.txt"; sed 's/^/stderr: /' "$scratch/err.txt"
expected="$variable: this launch mode is not built yet"
if ((status != 3)); then echo "exit status $status, expected 3"; exit 1; fi
if [[ $(cat "$scratch/err.txt") != "$expected" ]]; then echo "standard error is not: $expected"; exit 1; fi
if [[ -s $scratch/out.txt ]]; then echo "standard output is not empty"; exit 1; fi
echo "placeholder ok"
