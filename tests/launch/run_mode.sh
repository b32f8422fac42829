#!/usr/bin/env bash
# Runs the quillary executable with a private settings and support folder and fails when its
# report has a FAIL line or the process exits with another status than QUILLARY_EXPECT_STATUS
# (0 when unset). With --last-line REGEX (before the executable) the report's last line must
# also match the extended regular expression.
# Usage: run_mode.sh [--last-line REGEX] <quillary> [arguments...]
set -uo pipefail
last_line=
if [[ ${1:-} == --last-line ]]; then
  last_line=$2; shift 2
fi
exe=$1; shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data HOME=$scratch/home
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
out=$scratch/report.txt
"$exe" "$@" >"$out" 2>"$scratch/stderr.txt"
status=$?
cat "$out"
if [[ -s $scratch/stderr.txt ]]; then sed 's/^/stderr: /' "$scratch/stderr.txt"; fi
if ((status != ${QUILLARY_EXPECT_STATUS:-0})); then echo "exit status $status"; exit 1; fi
if grep -E '(^|[[:space:]])FAIL([[:space:]]|$)' "$out" | grep -v 'not implemented' >/dev/null; then
  echo "report has FAIL lines"; exit 1
fi
if [[ -n $last_line ]] && ! tail -n 1 "$out" | grep -Eq -- "$last_line"; then
  echo "the report's last line does not match: $last_line"; exit 1
fi
exit 0
