#!/usr/bin/env bash
# The soak's table and plot from its samples (scripts/soak.sh calls it at the end; it can be run
# again on a kept folder):
#   scripts/soak-report.sh OUT MINUTES
# The table gives, for the program and each node, RSS, threads and descriptors at the start and
# end of every ten minutes (every minute for runs of ten minutes or less; every hour for runs of
# ten hours or more) and, for each node, the holes the program recorded for it in the 10 minutes
# before; the holes over the run (the recorded 10-minute counts summed at every tenth minute);
# the program's RSS spread after its first five minutes (after its first minute for short runs),
# its CPU, the lifecycle log's size and every written file's size at the end, and each kind's
# count, durations and failing events. OUT/plot.png draws
# RSS, threads, descriptors and recorded holes over time.
set -uo pipefail
out=${1:?folder} minutes=${2:?minutes}
samples=$out/samples.tsv
step=600 settle=300
((minutes <= 10)) && step=60 settle=60
((minutes >= 600)) && step=3600

awk -F'\t' -v step="$step" -v settle="$settle" '
NR == 1 { next }
{
  t = $1; who = $2
  if (!(who in seen)) { seen[who] = 1; order[++n] = who }
  # The sample nearest each boundary, from either side: start of a span and end of the one before.
  b = int((t + step / 2) / step)
  if (!((who, b) in at) || (t - b * step)^2 < (at[who, b] - b * step)^2) {
    at[who, b] = t; rss[who, b] = $4; thr[who, b] = $5; fd[who, b] = $6; hol[who, b] = $11
  }
  # Holes over the run: the 10-minute count at the sample nearest every tenth minute.
  if (who ~ /^node/ && $11 != "") {
    h = int((t + 300) / 600)
    if (!((who, h) in hat) || (t - h * 600)^2 < (hat[who, h] - h * 600)^2) { hat[who, h] = t; hcount[who, h] = $11 }
    if (h > hlast) hlast = h
  }
  if (b > last) last = b
  if (who == "program") {
    cpu_sum += $7; cpu_n++
    if (t >= settle) {
      if (!have_settled) { settled = $4; lo = $4; hi = $4; have_settled = 1 }
      if ($4 < lo) lo = $4
      if ($4 > hi) hi = $4
    }
    if ($10 != "") files = $10
    if ($9 != "") logb = $9
    if ($8 == "0") bad++
    end_rss = $4
  }
}
END {
  printf "%-8s", "minute"
  for (i = 1; i <= n; i++) printf "  %-26s", order[i] (order[i] == "program" ? " RSS/thr/fd" : " RSS/thr/fd/holes")
  printf "\n"
  for (b = 0; b <= last; b++) {
    printf "%-8d", b * step / 60
    for (i = 1; i <= n; i++) {
      w = order[i]
      if ((w, b) in at) printf "  %-26s", sprintf("%.1f MB/%d/%d%s", rss[w, b] / 1024, thr[w, b], fd[w, b],
                                                     w == "program" ? "" : "/" (hol[w, b] == "" ? "-" : hol[w, b]))
      else printf "  %-26s", "-"
    }
    printf "\n"
  }
  if (have_settled)
    printf "program RSS after %d min: %.1f MB; since then %.1f to %.1f MB (spread %.1f MB); at the end %.1f MB\n",
           settle / 60, settled / 1024, lo / 1024, hi / 1024, (hi - lo) / 1024, end_rss / 1024
  if (cpu_n) printf "program CPU: %.1f %% of one core on average\n", cpu_sum / cpu_n
  for (i = 1; i <= n; i++) {
    w = order[i]; if (w == "program") continue
    total = 0
    for (h = 1; h <= hlast; h++) if ((w, h) in hcount) total += hcount[w, h]
    printf "%s: %d holes recorded by the program over the run\n", w, total
  }
  printf "lifecycle log: %d bytes; every written file: %d bytes; settings that did not parse: %d samples\n", logb, files, bad
}' "$samples"

# Each kind drawn: how often, the seconds its events took (median and longest) and the checks
# its events failed (events.tsv; a run from before it was kept has none).
if [[ -s $out/events.tsv ]]; then
  awk -F'\t' 'NR > 1 { n[$2]++; secs[$2, n[$2]] = $3; if ($4 != "") { bad[$2]++; split($4, c, ","); for (i in c) checks[$2, c[i]] = 1 } }
    END {
      printf "%-16s %6s %8s %8s  %s\n", "kind", "drawn", "median_s", "max_s", "events failing (checks)"
      for (k in n) {
        m = n[k]
        for (i = 1; i <= m; i++) v[i] = secs[k, i]
        for (i = 2; i <= m; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
        which = ""
        for (kc in checks) { split(kc, p, SUBSEP); if (p[1] == k) which = which (which == "" ? "" : ",") p[2] }
        printf "%-16s %6d %8d %8d  %d%s\n", k, m, v[int((m + 1) / 2)], v[m], bad[k], which == "" ? "" : " (" which ")"
      }
    }' "$out/events.tsv" | { read -r head; echo "$head"; sort; }
fi

# The plot: RSS (MB), threads, descriptors and the recorded holes (10 minutes) of each process
# over minutes. Each process keeps its own line style in every panel (the holes panel has no
# program line, so gnuplot's own colour order would shift the nodes' colours there).
who=$(awk -F'\t' 'NR > 1 && !s[$2]++ {print ($2 == "program" ? 0 : 1) "\t" $2}' "$samples" | sort -k1,1n -k2,2V | cut -f2)
plots=() tplots=() fplots=() hplots=() styles=()
k=0
for w in $who; do
  k=$((k + 1))
  styles+=("set style line $k linetype $k pointtype $k")
  awk -F'\t' -v w="$w" 'NR > 1 && $2 == w {printf "%.2f %.2f %d %d %s\n", $1 / 60, $4 / 1024, $5, $6, $11 == "" ? "NaN" : $11}' \
    "$samples" >"$out/plot-$w.dat"
  plots+=("'$out/plot-$w.dat' using 1:2 with linespoints linestyle $k title '$w'")
  tplots+=("'$out/plot-$w.dat' using 1:3 with linespoints linestyle $k title '$w'")
  fplots+=("'$out/plot-$w.dat' using 1:4 with linespoints linestyle $k title '$w'")
  [[ $w == program ]] || hplots+=("'$out/plot-$w.dat' using 1:5 with linespoints linestyle $k title '$w'")
done
join() { local IFS=,; echo "$*"; }
# One time axis for every panel: from the start to the last sample of any process.
# The holes panel's top: its highest count and a little room above it (at least 1, so a run
# without holes draws its zeros on a scale).
hmax=$(awk -F'\t' 'NR > 1 && $2 ~ /^node/ && $11 > m {m = $11} END {printf "%.2f", (m > 1 ? m : 1) * 1.05}' "$samples")
xmax=$(awk -F'\t' 'NR > 1 && $1 > m {m = $1} END {printf "%.2f", (m > 0 ? m : 60) / 60}' "$samples")
gnuplot <<GP
set terminal png size 1200,1400
set output '$out/plot.png'
set multiplot layout 4,1 title 'Soak: RSS, threads, descriptors and recorded holes over time'
set grid
set key outside right
# The same margins in every panel keep their time axes one above the other (the holes panel's
# key is narrower).
set lmargin at screen 0.07
set rmargin at screen 0.86
set xrange [0:$xmax]
# Room above the highest line, which would otherwise run along the frame.
set offsets 0, 0, graph 0.05, 0
$(printf '%s\n' "${styles[@]}")
set ylabel 'RSS (MB)'
set yrange [0:*]
plot $(join "${plots[@]}")
set ylabel 'threads'
plot $(join "${tplots[@]}")
set ylabel 'descriptors'
plot $(join "${fplots[@]}")
set xlabel 'minutes'
set ylabel 'holes (10 min)'
set yrange [0:$hmax]
plot $(join "${hplots[@]}")
unset multiplot
GP
echo "plot: $out/plot.png"
