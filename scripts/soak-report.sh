#!/usr/bin/env bash
# The soak's table and plot from its samples (scripts/soak.sh calls it at the end; it can be run
# again on a kept folder):
#   scripts/soak-report.sh OUT MINUTES
# The table gives, for the program and each node, RSS, threads and descriptors at the start and
# end of every ten minutes (every minute for runs of ten minutes or less), the program's RSS
# spread after its first five minutes (after its first minute for short runs), its CPU, the
# lifecycle log's size and every written file's size at the end. OUT/plot.png draws RSS and
# threads over time.
set -uo pipefail
out=${1:?folder} minutes=${2:?minutes}
samples=$out/samples.tsv
step=600 settle=300
((minutes <= 10)) && step=60 settle=60

awk -F'\t' -v step="$step" -v settle="$settle" '
NR == 1 { next }
{
  t = $1; who = $2
  if (!(who in seen)) { seen[who] = 1; order[++n] = who }
  # The sample nearest each boundary, from either side: start of a span and end of the one before.
  b = int((t + step / 2) / step)
  if (!((who, b) in at) || (t - b * step)^2 < (at[who, b] - b * step)^2) {
    at[who, b] = t; rss[who, b] = $4; thr[who, b] = $5; fd[who, b] = $6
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
  for (i = 1; i <= n; i++) printf "  %-20s", order[i] " RSS/thr/fd"
  printf "\n"
  for (b = 0; b <= last; b++) {
    printf "%-8d", b * step / 60
    for (i = 1; i <= n; i++) {
      w = order[i]
      if ((w, b) in at) printf "  %-20s", sprintf("%.1f MB/%d/%d", rss[w, b] / 1024, thr[w, b], fd[w, b])
      else printf "  %-20s", "-"
    }
    printf "\n"
  }
  if (have_settled)
    printf "program RSS after %d min: %.1f MB; since then %.1f to %.1f MB (spread %.1f MB); at the end %.1f MB\n",
           settle / 60, settled / 1024, lo / 1024, hi / 1024, (hi - lo) / 1024, end_rss / 1024
  if (cpu_n) printf "program CPU: %.1f %% of one core on average\n", cpu_sum / cpu_n
  printf "lifecycle log: %d bytes; every written file: %d bytes; settings that did not parse: %d samples\n", logb, files, bad
}' "$samples"

# The plot: RSS (MB, left) and threads (right) of each process over minutes.
who=$(awk -F'\t' 'NR > 1 && !s[$2]++ {print $2}' "$samples")
plots=() tplots=()
for w in $who; do
  awk -F'\t' -v w="$w" 'NR > 1 && $2 == w {printf "%.2f %.2f %d\n", $1 / 60, $4 / 1024, $5}' "$samples" >"$out/plot-$w.dat"
  plots+=("'$out/plot-$w.dat' using 1:2 with linespoints title '$w'")
  tplots+=("'$out/plot-$w.dat' using 1:3 with linespoints title '$w'")
done
join() { local IFS=,; echo "$*"; }
gnuplot <<GP
set terminal png size 1200,800
set output '$out/plot.png'
set multiplot layout 2,1 title 'Soak: RSS and threads over time'
set grid
set key outside right
set ylabel 'RSS (MB)'
set yrange [0:*]
plot $(join "${plots[@]}")
set xlabel 'minutes'
set ylabel 'threads'
plot $(join "${tplots[@]}")
unset multiplot
GP
echo "plot: $out/plot.png"
