# The program's RSS growth per hour over the soak's quiet stretches (scripts/soak.sh holds it).
# Reads, in this order, quiet.tsv (each stretch's start and end, s), launches.tsv (each launch's
# start and pid) and samples.tsv, each with a header line. Takes the program's samples from
# `skip` s after a stretch began to its end; a launch that began inside the stretch (a crash's
# relaunch: no quiet kind relaunches) counts only from `settle` s after it, one that began before
# the stretch from the stretch's own start on (its settling is the stretch's skip). One run of
# samples per stretch and launch. A run's slope is the median of the slopes between every two of
# its samples: a leak's steady rise moves it; one step (a bounded table filled once, the first
# time a launch meets a kind) does not, unless with another step half the pairs cross one.
# Prints a verdict ("note" or "fail"), a tab and a sentence per line: each run's slope, then
# their mean weighted by the time each covers, held against `max` MB per hour once the runs
# cover `cover` s. With must=1 (a run meant to hold it) a figure not held fails: too little
# quiet time, or none.
FNR == 1 { file++; next }
file == 1 { qb[++nq] = $1; qs[nq] = $1 + skip; qe[nq] = $2; next }
file == 2 { at[$3] = $1; next }
$2 == "program" && ($3 in at) {
  for (q = 1; q <= nq; q++) if ($1 >= qs[q] && $1 <= qe[q]) break
  if (q > nq) next
  if (at[$3] > qb[q] && $1 < at[$3] + settle) next
  k = q SUBSEP $3
  if (!(k in n)) { order[++runs] = k; lo[k] = $1 }
  i = ++n[k]; t[k, i] = $1; mb[k, i] = $4 / 1024; hi[k] = $1
}
# The median of v[1..m] (sorted in place: a shell sort, m is a few thousand at most).
function median(v, m,   gap, i, j, x) {
  for (gap = int(m / 2); gap > 0; gap = int(gap / 2))
    for (i = gap + 1; i <= m; i++) {
      x = v[i]
      for (j = i; j > gap && v[j - gap] > x; j -= gap) v[j] = v[j - gap]
      v[j] = x
    }
  return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
}
END {
  for (r = 1; r <= runs; r++) {
    k = order[r]; span = hi[k] - lo[k]
    if (n[k] < 3 || span < 120) continue
    split("", pairs); m = 0
    for (i = 1; i < n[k]; i++)
      for (j = i + 1; j <= n[k]; j++)
        if (t[k, j] > t[k, i]) pairs[++m] = (mb[k, j] - mb[k, i]) / (t[k, j] - t[k, i])
    slope = median(pairs, m) * 3600
    sum += slope * span; covered += span
    printf "note\tquiet stretch %d-%d s: the program's RSS %.1f -> %.1f MB, %.1f MB per hour\n", lo[k], hi[k],
      mb[k, 1], mb[k, n[k]], slope
  }
  if (!covered) {
    printf "%s\tthe program's RSS growth per hour: not held, no quiet stretch of 2 minutes or more\n", (must ? "fail" : "note")
    exit
  }
  rate = sum / covered; held = (covered >= cover); over = (held && rate > max)
  printf "%s\tthe program's RSS grew %.1f MB per hour over %.0f quiet minutes (bound %d MB per hour, %s)%s\n",
    (over || (must && !held) ? "fail" : "note"), rate, covered / 60, max,
    (held ? "held" : sprintf("not held: held from %d minutes on", cover / 60)), (over ? ", over its bound" : "")
}
