#!/usr/bin/env bash
# The HARNESS_TEST gate: runs the executable's HARNESS_TEST mode with private settings, support,
# runtime and temporary folders and fails when
#   - the process exits non-zero;
#   - a line before the first "[H1] " line is anything but an "H33 empty-store writer" debug line;
#   - the report does not hold each of the 76 check numbers once, in report order;
#   - a line that is neither a check line nor the last stands anywhere but right under H65,
#     H67, H68, H71, H72 or H73 (their table lines);
#   - a check line FAILs, or the last line is not "RESULT: 76/76 PASS";
#   - a "twk-h…" or "qy-h…" entry is left in the private temporary folder.
# The report order below is the check table's (src/diagnostics/HarnessCheckTable.cpp): every
# check is built, so every one must be there and pass.
# A check line's verdict is the first " PASS  (" or " FAIL  (" after "] " (no title holds one).
set -uo pipefail
exe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache
export XDG_STATE_HOME=$scratch/state XDG_RUNTIME_DIR=$scratch/runtime HOME=$scratch/home TMPDIR=$scratch/tmp
# The leveler's debug switch turns H72's allocation assertion off: the gate runs as the app ships.
unset DRC_DEBUG
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
out=$scratch/report.txt
HARNESS_TEST=1 "$exe" >"$out" 2>"$scratch/stderr.txt"
status=$?
cat "$out"
if [[ -s $scratch/stderr.txt ]]; then sed 's/^/stderr: /' "$scratch/stderr.txt"; fi
bad=0
if ((status != 0)); then echo "GATE: exit status $status"; bad=1; fi

leftovers=$(cd "$TMPDIR" && find . -mindepth 1 -maxdepth 1 \( -name 'twk-h*' -o -name 'qy-h*' \) -printf '%f ')
if [[ -n $leftovers ]]; then echo "GATE: left in the temporary folder: $leftovers"; bad=1; fi

LC_ALL=C awk '
  BEGIN {
    split("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 17 18 19 16 20 21 22 23 25 26 24 27 28 29 30 31 32 33 " \
          "34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 50 49 51 52 53 54 58 59 56 57 55 61 60 62 63 " \
          "64 70 65 66 67 68 71 72 73 74 75 76 77", order, " ")
    total = 0; for (i in order) total++
    split("65 67 68 71 72 73", t, " "); for (i in t) tables[t[i]] = 1
    started = 0; seen = 0; bad = 0; last = ""; under = ""
  }
  function fail(msg) { print "GATE: " msg; bad = 1 }
  {
    last = $0
    if (!started) {
      if (index($0, "[H1] ") == 1) started = 1
      else { if (index($0, "H33 empty-store writer ") != 1) fail("line before the report: " $0); next }
    }
    if (match($0, /^\[H[0-9]+\] /)) {
      num = substr($0, 3, RLENGTH - 4) + 0
      rest = substr($0, RLENGTH + 1)
      p = index(rest, " PASS  ("); f = index(rest, " FAIL  (")
      verdict = ""
      if (p && (!f || p < f)) verdict = "PASS"; else if (f) verdict = "FAIL"
      if (verdict == "") { fail("no verdict in: " $0); under = ""; next }
      seen++
      if (seen > total || order[seen] + 0 != num) fail("check H" num " stands at position " seen " (want H" order[seen] ")")
      count[num]++
      if (verdict != "PASS") fail("check H" num " FAILED")
      under = (num in tables) ? num : ""
      next
    }
    lines[NR] = $0; under_of[NR] = under
  }
  END {
    for (r in lines) if (r != NR && under_of[r] == "") fail("stray line " r ": " lines[r])
    if (seen != total) fail(seen " check lines, want " total)
    for (i = 1; i <= total; i++) if (count[order[i] + 0] != 1) fail("check H" order[i] " has " (count[order[i] + 0] + 0) " lines")
    want = "RESULT: " total "/" total " PASS"
    if (last != want) fail("last line is \"" last "\", want \"" want "\"")
    if (bad) exit 1
    print "GATE: report well formed; all " total " checks passed"
  }
' "$out" || bad=1
exit $bad
