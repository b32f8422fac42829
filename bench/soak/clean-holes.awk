# The holes the program recorded for each node over 10 minutes in which its link had no fault
# (scripts/soak.sh holds them). Reads faults.tsv (time, who: a node's number or "all", kind) and
# samples.tsv, each with a header line; a node's sample row holds its holes in the 10 minutes
# before ($11) and its received count ($12, rx of the status line the host last read). A sample
# counts as a clean link only when no fault of a kind in `faults` (space-separated, spaces round)
# fell on the node in the 10 minutes before and the node received since its sample before: a node
# that receives nothing has no drops and no holes, and says nothing of its link. Prints a verdict
# ("note" or "fail"), a tab and a sentence per line: each node over `max` once, then the count.
FNR == 1 { next }
FILENAME ~ /faults/ { if (index(faults, " " $3 " ")) { ft[++nf] = $1; fw[nf] = $2 } next }
$2 ~ /^node/ && $11 != "" {
  n = substr($2, 5)
  received = ($12 != "" && (n in rx) && $12 + 0 > rx[n] + 0)
  rx[n] = $12
  if (!received) next
  for (k = 1; k <= nf; k++) if (ft[k] > $1 - 600 && ft[k] <= $1 && (fw[k] == n || fw[k] == "all")) next
  checked++
  if ($11 > highest) highest = $11
  if ($11 > max && !told[n]++)
    printf "fail\tnode %s: %d holes in the 10 minutes before %d s with no fault on its link (bound %d)\n", n, $11, $1, max
}
END {
  printf "note\t%d node samples with no fault on the link in the 10 minutes before and a stream received since the last; at most %d holes (bound %d)\n",
    checked, highest + 0, max
}
