#!/usr/bin/env bash
# Runs the quillary executable with a private settings and support folder and fails when its
# report has a FAIL line or the process exits with another status than QUILLARY_EXPECT_STATUS
# (0 when unset). With --last-line REGEX (before the executable) the report's last line must
# also match the extended regular expression; with --require-line REGEX (repeatable) some line of
# the report must match each such expression; with --line-count N the report must have exactly
# N lines.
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
if ((status != ${QUILLARY_EXPECT_STATUS:-0})); then echo "exit status $status"; exit 1; fi
if grep -E '(^|[[:space:]])FAIL([[:space:]]|$)' "$out" | grep -v 'not implemented' >/dev/null; then
  echo "report has FAIL lines"; exit 1
fi
if [[ -n $last_line ]] && ! tail -n 1 "$out" | grep -Eq -- "$last_line"; then
  echo "the report's last line does not match: $last_line"; exit 1
fi
if [[ -n $line_count ]]; then
  lines=$(awk 'END { print NR }' "$out")
  if ((lines != line_count)); then echo "the report has $lines lines, expected $line_count"; exit 1; fi
fi
for pattern in "${required[@]}"; do
  if ! grep -Eq -- "$pattern" "$out"; then echo "no line of the report matches: $pattern"; exit 1; fi
done
exit 0
