#!/usr/bin/env bash
# Counts the sender hub's user-space instructions under callgrind, per node per second of
# audio: the hub thread's own instructions outside the crypto library, and the crypto library's
# (the crypto's own work is printed by the bench itself as calls × bytes). Each configuration
# runs once under callgrind, each thread into its own file; the hub thread's file is the one
# that holds the hub's loop.
#   bench/nodes/count-hub.sh [nodes_bench] [filter] [audio seconds] [nodes...]
# Defaults: build/bench/nodes_bench, BM_HubCount (3 s of audio), 1 and 16 nodes. A filter
# without "/nodes:" has it added for each node count. Instruction counts do not depend on the
# machine's load; they are the figure that judges the hub's own work.
set -euo pipefail
bench=${1:-build/bench/nodes_bench}
filter=${2:-BM_HubCount}
seconds=${3:-3.008}
shift $(( $# < 3 ? $# : 3 ))
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(1 16)
command -v valgrind >/dev/null || { echo "count-hub: valgrind is missing"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for nodes in "${counts[@]}"; do
  name="$filter/nodes:$nodes"
  [[ $filter == */nodes:* ]] && name=$filter
  rm -f "$out"/callgrind.*
  valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out/callgrind.%p" \
    "$bench" --benchmark_filter="^$name(/|\$)" >"$out/log" 2>&1 || { tail -20 "$out/log"; exit 1; }
  python3 - "$out" "$nodes" "$seconds" "$name" <<'PY'
import glob, re, sys
folder, nodes, seconds, name = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]

def costs(path):
    """Self instructions per object file of one thread's callgrind file; whether it holds the hub loop."""
    names = {"ob": {}, "fn": {}}
    per_object, ob, hub, after_call = {}, "", False, False
    for line in open(path, errors="replace"):
        m = re.match(r"(ob|fn|fl|fi|fe|cfn|cob|cfl|cfi)=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
        if m:
            key = m.group(1)
            kind = {"cob": "ob", "cfn": "fn"}.get(key, key)
            if kind in names:
                if m.group(3) is not None:
                    names[kind][m.group(2)] = m.group(3)
                text = names[kind].get(m.group(2), "")
                if key == "ob":
                    ob = text
                if key == "fn" and re.search(r"NetSenderHub::loop|NetSenderHub::add.*lambda", text):
                    hub = True
            continue
        if line.startswith("calls="):
            after_call = True
            continue
        if line and (line[0].isdigit() or line[0] in "+-*"):
            fields = line.split()
            if after_call:  # the inclusive cost of a call: not this function's own
                after_call = False
                continue
            if len(fields) >= 2:
                per_object[ob] = per_object.get(ob, 0) + int(fields[1])
    return hub, per_object

# The bench forks a child (it looks up the trace point) while the hub runs: callgrind writes that
# child's threads as well, each holding the hub's names but none of its work. The hub thread is
# the busiest file that holds the hub's loop.
found = None
for path in sorted(glob.glob(folder + "/callgrind.*")):
    if path.endswith("log"):
        continue
    hub, per_object = costs(path)
    if not hub:
        continue
    crypto = sum(v for k, v in per_object.items() if "libcrypto" in k)
    total = sum(per_object.values())
    if found is None or total > found[0]:
        found = (total, crypto)
if found:
    total, crypto = found
    scale = 1.0 / nodes / seconds
    print(f"{name}: hub thread user-space instructions per node per second of audio: "
          f"{(total - crypto) * scale / 1e6:.3f} M outside the crypto library, {crypto * scale / 1e6:.3f} M in it")
else:
    print(f"{name}: no hub thread found in the callgrind output")
PY
  grep -E "crypto_(calls|bytes)|rt_allocations" "$out/log" | head -2 || true
done
