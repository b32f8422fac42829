#!/usr/bin/env bash
# LAYOUT_EVAL with LAYOUT_RECORD: runs the executable with a private settings, support and
# runtime folder and fails unless it exits 0, its sections come in order with their headings,
# the golden lanes and plans equal the recorded blocks, the "D: elapsed" line comes right before
# the record blocks, nothing follows the last block, and the three blocks are byte-identical to
# the recorded files in src/evaluation/layout/golden.
# Usage: layout_eval.sh <quillary> <golden folder>
set -uo pipefail
exe=$1
golden=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$scratch/report.txt
# run_mode.sh: private folders, the exit status and no FAIL line; its standard error lines would
# follow the report and so fail the last-line check below.
LAYOUT_EVAL=1 LAYOUT_RECORD=1 "$(dirname "$0")/run_mode.sh" "$exe" >"$out"
status=$?
cat "$out"
fail() { echo "LAYOUT_EVAL check failed: $*"; exit 1; }
((status == 0)) || fail "run_mode.sh status $status"

# Fixed lines, in this order (each the whole line unless it ends in .*).
previous=0
while IFS= read -r pattern; do
  n=$(grep -n -m 1 -E -- "^${pattern}\$" "$out" | cut -d: -f1)
  [[ -n $n ]] || fail "missing line: $pattern"
  ((n > previous)) || fail "out of order: $pattern"
  previous=$n
done <<'LINES'
LAYOUT_EVAL — layout-free rendering, step 0 instruments \(docs/layout-free-rendering-2026-10-18\.md\)
=== A\. G-REG goldens: per-lane fingerprints and figures \(LayoutGolden\) ===
Recorded constants: 420 lanes, by .*
A: 420/420 lanes equal the recorded constants; alignment identity \{L,R\} sep 0: max \|L lane − input L\| = 0\.000e\+00 \(exact: 0\).*
A: elapsed [0-9]+\.[0-9] s
A2: elapsed [0-9]+\.[0-9] s
=== B\. G-ID: plan fingerprints and weight tables \(buildRenderPlan, current build\) ===
Recorded: 30 plans, by .*
B: 30/30 plans equal the recorded fingerprints
Plan-only extras .*Recorded: 5 plans, by .*
B: 5/5 plan-only extras equal the recorded fingerprints
Weight tables .*
B: elapsed [0-9]+\.[0-9] s
=== C\. H-add baseline: today's role mapper as devices join, fail and heal ===
--- C negative control .*
C: elapsed [0-9]+\.[0-9] s
=== D\. G-POS / G-DIR T1 baseline: the role map's energy vector at the TRUE azimuths ===
pan offset \(°\):            0      5     10     15     20     25     30     35     40     45
target θ_t \(°\):         0\.00   2\.89   5\.81   8\.79  11\.87  15\.07  18\.43  22\.01  25\.85  30\.00
D summary \(RMS err over 0–45°, degrees\):
--- D2\. Mirrored sweep .*
target θ_t R \(°\):       0\.00  -2\.89  -5\.81  -8\.79 -11\.87 -15\.07 -18\.43 -22\.01 -25\.85 -30\.00
D: elapsed [0-9]+\.[0-9] s
BEGIN LAYOUT_RECORD
END LAYOUT_RECORD
BEGIN PLAN_RECORD
END PLAN_RECORD
BEGIN PLAN_EXTRA_RECORD
END PLAN_EXTRA_RECORD
LINES

! grep -q '≠ recorded' "$out" || fail "a lane or plan differs from its recording"
before=$(grep -B 1 -m 1 -x 'BEGIN LAYOUT_RECORD' "$out" | head -n 1)
[[ $before == "D: elapsed "* ]] || fail "the record blocks do not follow the D elapsed line"
[[ $(tail -n 1 "$out") == "END PLAN_EXTRA_RECORD" ]] || fail "output after END PLAN_EXTRA_RECORD"

# Lines between "BEGIN name" and "END name", joined by line feeds with none after the last.
cut_block() {
  awk -v name="$1" '$0 == "END " name { on = 0 } on { print } $0 == "BEGIN " name { on = 1 }' "$out" |
    perl -pe 'chomp if eof' > "$scratch/$1"
}
for pair in LAYOUT_RECORD:lanes PLAN_RECORD:plans PLAN_EXTRA_RECORD:plan-extras; do
  block=${pair%%:*}
  cut_block "$block"
  cmp -s "$scratch/$block" "$golden/${pair#*:}.txt" || fail "$block differs from $golden/${pair#*:}.txt"
done
echo "LAYOUT_EVAL checks passed"
