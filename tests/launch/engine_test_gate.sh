#!/usr/bin/env bash
# The ENGINE_TEST gate: runs the executable's ENGINE_TEST mode with a private settings and
# support folder, splits its output at the self-test report headers and fails when a check
# listed as built (engine_test_checks.txt) is missing or prints FAIL, when a fully built
# report does not end "RESULT: n/n PASS", or when the process exits non-zero.
set -uo pipefail
exe=$1
lists=${2:-$(dirname "$0")/engine_test_checks.txt}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data HOME=$scratch/home
mkdir -p "$HOME"
out=$scratch/report.txt
ENGINE_TEST=1 "$exe" >"$out" 2>"$scratch/stderr.txt"
status=$?
cat "$out"
if [[ -s $scratch/stderr.txt ]]; then sed 's/^/stderr: /' "$scratch/stderr.txt"; fi
if ((status != 0)); then echo "GATE: exit status $status"; exit 1; fi

awk -v lists="$lists" '
  BEGIN {
    n = 0
    while ((getline line < lists) > 0) {
      if (line ~ /^#/ || line ~ /^[[:space:]]*$/) continue
      split(line, w, " ")
      if (w[1] == "report") {
        n++; name[n] = w[2]; total[n] = w[3] + 0
        header[n] = line; sub(/^report[[:space:]]+[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+/, "", header[n])
        nbuilt[n] = 0
      } else if (w[1] == "checks") {
        for (i = 2; i in w; i++) { built[n, w[i]] = 1; nbuilt[n]++ }
      }
    }
    cur = 0; bad = 0
  }
  {
    for (r = 1; r <= n; r++) if ($0 == header[r]) { cur = r; seen[r] = 1; next }
    if (cur == 0) next
    if (match($0, /^\[[0-9]+\] /)) {
      num = substr($0, 2, RLENGTH - 3) + 0
      verdict = ""
      if (match($0, / (PASS|FAIL)  \(/)) verdict = substr($0, RSTART + 1, 4)
      lines[cur, num]++
      if (verdict == "PASS") pass[cur, num] = 1
    }
    if ($0 ~ /^RESULT: /) result[cur] = $0
  }
  END {
    for (r = 1; r <= n; r++) {
      if (nbuilt[r] == 0) continue
      if (!seen[r]) { print "GATE: report \"" name[r] "\" is missing"; bad = 1; continue }
      for (k in built) {
        split(k, parts, SUBSEP)
        if (parts[1] != r) continue
        c = parts[2]
        if (lines[r, c] != 1) { print "GATE: " name[r] " check " c " printed " (lines[r, c] + 0) " lines"; bad = 1 }
        else if (!pass[r, c]) { print "GATE: " name[r] " check " c " FAILED"; bad = 1 }
      }
      if (nbuilt[r] == total[r] && result[r] != "RESULT: " total[r] "/" total[r] " PASS") {
        print "GATE: " name[r] " result is \"" result[r] "\", want RESULT: " total[r] "/" total[r] " PASS"; bad = 1
      }
    }
    if (bad) exit 1
    print "GATE: every built check passed"
  }
' "$out"
