#!/usr/bin/env bash
# SEPLENS_DIAG with private folders: exit status 0, the title first and one empty line last,
# per corpus item 3 lane lines and 1 sides line in section A, 2 lines in B, 1 or 2 in C, 1 in D
# and 11 in E, section F's three rebalance lines and its six mono-lane lines last, and no "nan"
# or "inf" anywhere. Figures: the rebalance is the centred change less the side change (to the
# rounding of the printed figures) and is negative, and a handful of figures held as change
# detectors (section F's three, dialogueFilm's C lane in A, hardPanned's pumping in D).
set -uo pipefail
exe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data HOME=$scratch/home
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
out=$scratch/out.txt
SEPLENS_DIAG=1 "$exe" >"$out" 2>"$scratch/err.txt"
status=$?
cat "$out"; sed 's/^/stderr: /' "$scratch/err.txt"
fail() { echo "FAIL: $*"; exit 1; }
((status == 0)) || fail "exit status $status"
items=6
[[ $(head -n 1 "$out") == "SEP_DIAG — separation 0 vs 1, lens: timbre + image" ]] || fail "title"
[[ -z $(tail -n 1 "$out") && -n $(tail -n 2 "$out" | head -n 1) ]] || fail "the report does not end with one empty line"
if grep -Eq '(^|[^a-z])(nan|inf)([^a-z]|$)' "$out"; then fail "nan or inf in the report"; fi
# body HEADER SKIP: the lines after the line HEADER and SKIP more, up to the next empty line.
body() { awk -v h="$1" -v skip="$2" 'f && !skip && $0 == "" {exit} f && skip {skip--; next} f {print} $0 == h {f = 1}' "$out"; }
count() { body "$1" "$2" | grep -Ec "$3"; }
a="=== A. BUS LANES (pure extraction, no device DSP) ==="
(($(count "$a" 1 '^[A-Za-z]+ +(L|R|C) +') == 3 * items)) || fail "section A lane lines"
(($(count "$a" 1 ' sides: ildDev ') == items)) || fail "section A sides lines"
(($(body "$a" 1 | wc -l) == 4 * items)) || fail "section A line count"
b="=== B. (a) side residual — is there a broadband hole? ==="
(($(count "$b" 1 '^[A-Za-z]+ +(L|R): ') == 2 * items)) || fail "section B lines"
(($(body "$b" 1 | wc -l) == 2 * items)) || fail "section B line count"
c="=== C. (b) extracted C vs the 0.5(L+R) it replaces ==="
(($(count "$c" 1 '^[A-Za-z]+ +C: ') == items)) || fail "section C centre lines"
(($(body "$c" 1 | wc -l) <= 2 * items)) || fail "section C line count"
d="=== D. (c) mask pumping — C-lane short-term level modulation ==="
(($(body "$d" 1 | wc -l) == items)) || fail "section D line count"
e="=== E. ARRAY (user topology: btFront[C,L,SUB]/[C,R,SUB], JBL[RL,SUB]x2, builtIn[R,RR]x2 +5.88/+5.03 dB) ==="
(($(body "$e" 0 | wc -l) == 11 * items)) || fail "section E line count"
(($(count "$e" 0 '^-- ') == items)) || fail "section E item lines"
(($(count "$e" 0 '^   LEVEL-MATCHED \(\+') == items)) || fail "section E level-matched lines"
f="=== F. centre-vs-side rebalance across the array ==="
(($(body "$f" 0 | wc -l) == 9)) || fail "section F line count"
(($(body "$f" 0 | grep -c 'sep1 − sep0 = ') == 2)) || fail "section F energy lines"
(($(body "$f" 0 | tail -n 6 | grep -c ' mono lane E: sep0 ') == 6)) || fail "section F mono lane lines"
# figure LINE: the report holds exactly this line.
figure() { grep -Fqx -- "$1" "$out" || fail "figure: no line \"$1\""; }
mono=$(body "$f" 0 | sed -n 's/^  MONO (perfectly centred) array energy sep1 − sep0 = \(.*\) dB$/\1/p')
side=$(body "$f" 0 | sed -n 's/^  DECORRELATED (pure sides)             sep1 − sep0 = \(.*\) dB$/\1/p')
rebalance=$(body "$f" 0 | sed -n 's/^  centre-vs-side rebalance = \(.*\) dB (negative = .*$/\1/p')
[[ -n $mono && -n $side && -n $rebalance ]] || fail "section F figures not found"
awk -v m="$mono" -v s="$side" -v r="$rebalance" 'BEGIN { d = r - (m - s); exit !(r < 0 && d <= 0.0101 && d >= -0.0101) }' ||
  fail "rebalance $rebalance is not centred $mono less sides $side, or not negative"
figure "  MONO (perfectly centred) array energy sep1 − sep0 = -9.24 dB"
figure "  DECORRELATED (pure sides)             sep1 − sep0 = -4.13 dB"
figure "  centre-vs-side rebalance = -5.11 dB (negative = the array plays centred content that much quieter, relative to sides, at sep 1)"
figure "dialogueFilm     C         2.04    0.2772      -1.31"
figure "hardPanned             0.30     1.64     1.34        0.000  0.089"
echo "seplens ok"
