#!/usr/bin/env bash
# RENDER_EVAL: runs the executable through run_mode.sh (private settings, support and runtime
# folders; exit status 0 and no FAIL line) and checks the report's frame: the title and the law
# line, the sixteen section headings in order, exactly one blank line after the law line and
# after each section and none elsewhere, section K's glide line, section C's closing line,
# section X's first line right under its heading, and the closing elapsed line.
# Usage: render_eval.sh <quillary>
set -uo pipefail
exe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$scratch/report.txt
RENDER_EVAL=1 "$(dirname "$0")/run_mode.sh" --last-line '^elapsed [0-9]+\.[0-9] s$' "$exe" >"$out"
status=$?
cat "$out"
fail() { echo "RENDER_EVAL check failed: $*"; exit 1; }
((status == 0)) || fail "run_mode.sh status $status"

mapfile -t lines <"$out"
line() { printf '%s' "${lines[$1 - 1]-}"; }   # 1-based
[[ $(line 1) == "RENDER_EVAL — option B, part 2: the K×N renderer behind the global switch "* ]] || fail "title line"
law=$(line 2)
for part in "Law (provisional): " "|t| < 0.05, held to 0.10" "coverage 1.90" "closes below 1.70" \
            "canonical within 2.0°, held to 3.0°"; do
  [[ $law == *"$part"* ]] || fail "law line lacks: $part"
done
[[ -z $(line 3) ]] || fail "no blank line after the law line"

# Each heading's line number, in order; every one but K follows exactly one blank line after a
# non-blank one, and so does the elapsed line.
previous=3
for key in K A A1 A2 B B2 C S T D E F G H I X; do
  n=$(grep -n -m 1 -F -- "=== $key. " "$out" | cut -d: -f1)
  [[ -n $n ]] || fail "missing heading $key"
  ((n > previous)) || fail "heading $key out of order"
  [[ -z $(line $((n - 1))) && -n $(line $((n - 2))) ]] || fail "not one blank line before heading $key"
  previous=$n
done
x=$previous
total=${#lines[@]}
[[ -z $(line $((total - 1))) && -n $(line $((total - 2))) ]] || fail "not one blank line before the elapsed line"
blanks=$(grep -c -x '' "$out")
((blanks == 17)) || fail "$blanks blank lines, 17 expected"

# Sub-headings and the lines the report makes itself, in order, inside their sections.
previous=$(grep -n -m 1 -F "=== D. " "$out" | cut -d: -f1)
for pattern in "^\(The canonical role-map baselines are H68's own printout" "^--- D2\. " "^--- D3\. " \
               "^=== E\. " "^H-add summary: " "^=== F\. " "^--- F2\. " "^--- F3\. " "^=== G\. "; do
  n=$(grep -n -m 1 -E -- "$pattern" "$out" | cut -d: -f1)
  [[ -n $n ]] || fail "missing line: $pattern"
  ((n > previous)) || fail "out of order: $pattern"
  previous=$n
done

grep -q -F "34560 samples = 135 hops × 256 = 0.720 s" <(sed -n '/^=== K\. /,/^=== A\. /p' "$out") ||
  fail "section K lacks the glide constant"
s=$(grep -n -m 1 -F "=== S. " "$out" | cut -d: -f1)
[[ $(line $((s - 2))) == "two engaged renders (R5, dlg, sep 1) bit-identical: yes; finite: yes" ]] ||
  fail "section C's closing line: $(line $((s - 2)))"
[[ $(line $((x + 1))) == "X0. the glide: "* ]] || fail "section X does not follow its heading"
grep -q '^X4\. the zipper ' "$out" || fail "section X lacks X4"
grep -q '^X5\. cost per callback ' "$out" || fail "section X lacks X5"
echo "RENDER_EVAL checks passed"
