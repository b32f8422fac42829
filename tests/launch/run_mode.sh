#!/usr/bin/env bash
# Runs the quillary executable with a private settings and support folder and fails when its
# report has a FAIL line or the process exits with another status than QUILLARY_EXPECT_STATUS
# (0 when unset). With --last-line REGEX (before the executable) the report's last line must
# also match the extended regular expression; with --require-line REGEX (repeatable) some line of
# the report must match each such expression; with --line-count N the report must have exactly
# N lines. Every verdict it gives starts "run_mode: FAIL", which the CTest registration also holds
# as a failure pattern: a test that adds a pass pattern (which makes CTest ignore the exit status)
# still fails on each verdict.
# Usage: run_mode.sh [--last-line REGEX] [--require-line REGEX]... [--line-count N] <quillary> [arguments...]
set -uo pipefail
last_line=
line_count=
required=()
while [[ ${1:-} == --last-line || ${1:-} == --require-line || ${1:-} == --line-count ]]; do
  case $1 in
    --last-line) last_line=$2 ;;
    --line-count) line_count=$2 ;;
    *) required+=("$2") ;;
  esac
  shift 2
done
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
verdict() { echo "run_mode: FAIL — $*"; exit 1; }
if ((status != ${QUILLARY_EXPECT_STATUS:-0})); then verdict "exit status $status"; fi
if grep -Eq '(^|[[:space:]])FAIL([[:space:]]|$)' "$out"; then verdict "report has FAIL lines"; fi
if [[ -n $last_line ]] && ! tail -n 1 "$out" | grep -Eq -- "$last_line"; then
  verdict "the report's last line does not match: $last_line"
fi
if [[ -n $line_count ]]; then
  lines=$(awk 'END { print NR }' "$out")
  ((lines == line_count)) || verdict "the report has $lines lines, expected $line_count"
fi
for pattern in "${required[@]}"; do
  grep -Eq -- "$pattern" "$out" || verdict "no line of the report matches: $pattern"
done
exit 0
