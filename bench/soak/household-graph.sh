# The household's audio graph and its host's own load: a node started on the host's own graph
# while the array plays, players opened on the tap one after another, an output with a routed
# speaker's node name, a new output that takes the default, and a load spike on the host. Sourced
# by bench/soak/household.sh; the graph kinds need the private PipeWire graph, the load spike the
# stand-in load average (libsoak_load.so).
#
# The checks:
#   host-node     the node started on the host's own graph starts, plays within PLAY_WITHIN s (the
#                 phone shows it playing and its received count climbs on a fresh status line)
#                 and runs until it is stopped
#   feedback      with a node on the host's own graph, a 2 ms click played into the tap leaves
#                 its monitor at most GRAPH_QUIET_DB dBFS from 1 s after the click on: nothing
#                 the array plays comes back into its input
#   told          each player aimed at the tap, started one after another (PipeWire gives each
#                 the id the last one freed), is told within TOLD_FRAMES frames of what a player
#                 on the default output (the front) is told, within TOLD_WITHIN s
#   dup-output    a second output of a routed speaker's node name appears; with it present the
#                 array plays on, and starts again when the phone stops and starts it (a start
#                 refused or a start button held disabled fails)
#   default-kept  after a new output takes the default twice within a second, a player on the
#                 default output still feeds the array, or the program told the user which output
#                 now plays in its own words: the phone's state names the output, or the
#                 lifecycle log holds the notice "System output moved to “<output>” again right
#                 after it was put back"
#   load-spike    while the host's load stands above its core count the program reads it, and no
#                 node counts an underrun, a reset, a step of its output to the deadline (slams)
#                 or a repeat (repeats, where the node counts them) (the stand-in holds
#                 SOAK_HOST_LOAD otherwise)

GRAPH_QUIET_DB=${SOAK_GRAPH_QUIET_DB:--60}
TOLD_FRAMES=${SOAK_TOLD_FRAMES:-1}
TOLD_WITHIN=${SOAK_TOLD_WITHIN:-10}
tap=QuillaryTap_UID
mkdir -p "$out/graph"

# A process started on the private graph in the background: env itself, so $! is the process
# (a function run with & would be a subshell whose end leaves the process running).
pw_bg=(env "${node_env[@]}")

# ---- reading the graph ----
pw_dump() { pw_env pw-dump 2>/dev/null; }
# The id of the node a process made (through its client, which carries the process id); empty
# when none.
node_of_pid() {  # pid
  pw_dump | jq -r --arg pid "$1" '([.[] | select(.type == "PipeWire:Interface:Client") |
    select((.info.props["application.process.id"] // "" | tostring) == $pid) | .id] | first) as $c |
    [.[] | select(.type == "PipeWire:Interface:Node") | select($c != null and .info.props["client.id"] == $c) | .id] |
    first // empty' 2>/dev/null
}
# The ids of the nodes of one node name, space-separated.
nodes_named() {  # name
  pw_dump | jq -r --arg n "$1" '[.[] | select(.type == "PipeWire:Interface:Node") |
    select(.info.props["node.name"] == $n) | .id] | map(tostring) | join(" ")' 2>/dev/null
}
# The names of the nodes a node's output is linked to.
linked_to() {  # id
  pw_dump | jq -r --argjson id "$1" '. as $all | [.[] | select(.type == "PipeWire:Interface:Link") |
    select(.info["output-node-id"] == $id) | .info["input-node-id"]] | unique |
    map(. as $in | [$all[] | select(.id == $in) | .info.props["node.name"]] | first // "?") | join(" ")' 2>/dev/null
}
default_output() {
  local m; m=$(pw_env pw-metadata -n default 0 default.audio.sink 2>/dev/null)
  [[ $m =~ \"name\":\ *\"([^\"]*)\" ]] && echo "${BASH_REMATCH[1]}"
}
# The last latency a reader printed, in frames; empty before its first.
last_told() { sed -n 's/^latency \(-\{0,1\}[0-9]*\)$/\1/p' "$1" 2>/dev/null | tail -n 1; }

# ---- sound files ----
# A 48 kHz stereo 16-bit WAV: frames of silence, the first `click` of them at -6 dBFS.
make_wav() {  # file frames click
  local bytes=$(($2 * 4)) k
  le() { local v=$1 k; for ((k = 0; k < $2; k++)); do printf "\\x$(printf %02x $(((v >> (8 * k)) & 255)))"; done; }
  {
    printf RIFF; le $((36 + bytes)) 4; printf 'WAVEfmt '; le 16 4; le 1 2; le 2 2; le 48000 4; le 192000 4
    le 4 2; le 16 2; printf data; le "$bytes" 4
    for ((k = 0; k < $3; k++)); do printf '\x00\x40\x00\x40'; done
    head -c $((($2 - $3) * 4)) /dev/zero
  } >"$1"
}
# The loudest sample in dBFS of a 16-bit stereo WAV from `after` s past its first sample above
# -20 dBFS (the click) to its end: "none" when no sample is that loud, "-inf" for silence.
after_click_db() {  # file after
  local at
  at=$(grep -obUa data "$1" | head -n 1 | cut -d: -f1)
  [[ -n $at ]] || { echo none; return; }
  tail -c +$((at + 9)) "$1" | od -An -v -t d2 -w4 | awk -v skip=$(($2 * 48000)) '
    { a = $1 < 0 ? -$1 : $1; b = $2 < 0 ? -$2 : $2; m = a > b ? a : b
      if (!click) { if (m > 3277) click = NR; next }
      if (NR - click >= skip && m > peak) peak = m }
    END { if (!click) print "none"; else if (!peak) print "-inf"; else printf "%.1f\n", 20 * log(peak / 32768) / log(10) }'
}

# ---- checks ----
# A 2 ms click into the tap with nothing else playing, its monitor recorded from 1 s before to
# 3.5 s after: from 1 s after the click (past the array's own delay) it must stay quiet.
tap_checks=0
check_no_feedback() {  # context
  local rec=$out/graph/tap.$((++tap_checks)).wav rec_pid db
  [[ -e $out/graph/click.wav ]] || make_wav "$out/graph/click.wav" 4800 96
  "${pw_bg[@]}" timeout 10 pw-record --target "$tap" -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 --format s16 \
    "$rec" 2>>"$out/graph/tools.err" &
  rec_pid=$!
  sleep 1
  pw_env pw-play --target "$tap" "$out/graph/click.wav" 2>>"$out/graph/tools.err"
  sleep 3.5
  # SIGTERM: a background job of a script ignores SIGINT.
  kill -TERM "$rec_pid" 2>/dev/null; wait "$rec_pid" 2>/dev/null
  db=$(after_click_db "$rec" 1)
  if [[ $db == none ]]; then
    fail "feedback: the click played into the tap never reached its monitor (${rec##*/}, $1): nothing was checked"
  elif [[ $db == -inf ]] || awk -v d="$db" -v q="$GRAPH_QUIET_DB" 'BEGIN { exit !(d <= q) }'; then
    note "the tap's monitor is quiet from 1 s after a click ($db dBFS at most, ${rec##*/}, $1)"
  else
    fail "feedback: the tap's monitor carries $db dBFS from 1 s after a 2 ms click with nothing else playing (${rec##*/}, $1): the array's sound comes back into its input"
  fi
}

# ---- the kinds ----
# A node started on the host's own graph, on its default output (the program's front while the
# array plays), as a user tries one on the computer itself; routed once it pairs (the soak's
# settings route it). Whatever it plays to, the array's sound must not come back into the tap.
do_host_node() {
  playing_first
  local o=$out/nodes/host.out pid line= status
  note "a node starts on the host's own graph (its default output: $(default_output)) while the array plays"
  fault all host_node
  "${pw_bg[@]}" "$QUILLARY_NODE" --port 0 --bind "${host_addr:-127.0.0.1}" --no-ifs --no-mirror --output device \
    --playout-ms 250 --channels 2 --hello "$node_hello" --token-file "$out/nodes/token" --uid net:soakhost \
    --name "Soak host" --key "$out/nodes/soakhost.key" >"$o" 2>>"$out/nodes/host.err" &
  pid=$!
  for _ in $(seq 300); do
    line=$(grep -m 1 '^quillary-node started' "$o" 2>/dev/null)
    [[ -n $line ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $line ]]; then
    wait "$pid" 2>/dev/null
    fail "host-node: the node on the host's own graph did not start: $(tail -n 2 "$out/nodes/host.err" | tr '\n' ' ')"
  else
    note "the node on the host's own graph: $line"
    host_node_plays
  fi
  check_no_feedback "a node on the host's own graph"
  if kill -0 "$pid" 2>/dev/null; then
    end_process "$pid"; status=$?
    ((status == 0)) || fail "exit-status: the node on the host's own graph ended with status $status"
  elif [[ -n $line ]]; then
    wait "$pid" 2>/dev/null; status=$?
    fail "crash: the node on the host's own graph ended by itself (status $status): $(tail -n 2 "$out/nodes/host.err" | tr '\n' ' ')"
  fi
  check_playing "the node on the host's own graph came and went"
  check_no_replay host-node
}
# The node on the host's own graph plays: shown playing, its received count up from one status
# line the host read to the next, within PLAY_WITHIN s.
host_node_plays() {
  local until=$(($(now) + PLAY_WITHIN)) s id playing rx line where last= last_rx= seen=
  while :; do
    s=$(state)
    if is_state <<<"$s"; then
      IFS=$'\t' read -r id playing rx line where < <(node_rows '["net:soakhost"]' <<<"$s")
      if [[ -n $last && $line != "$last" && $playing == true ]] && ((rx > last_rx)); then
        note "the node on the host's own graph plays (rx $last_rx -> $rx)"
        return 0
      fi
      [[ $line == "$last" ]] || last=$line last_rx=$rx
      seen="$([[ $playing == true ]] && echo "shown playing" || echo "not shown playing"), rx ${rx/#-1/none}"
    fi
    (($(now) >= until)) && break
    sleep 1
  done
  fail "host-node: the node on the host's own graph does not play $PLAY_WITHIN s after its start (${seen:-no state document})"
}
# Players aimed at the tap itself, started one after another while the array plays: each is
# stopped before the next starts, so the graph gives each the id the last one freed. Each must be
# told what a player on the default output is told (it meets the same array).
players_started=0
do_players() {
  playing_first
  local n=$((2 + RANDOM % 3)) ref=$out/graph/reference.$((players_started + 1)).txt ref_pid k f pid id ids=() told want
  "${pw_bg[@]}" "$latency_reader" native >"$ref" 2>&1 &
  ref_pid=$!
  for _ in $(seq 150); do [[ -n $(last_told "$ref") ]] && break; sleep 0.1; done
  note "players on the tap: $n one after another (a player on the default output, $(default_output), is told $(last_told "$ref") frames)"
  for k in $(seq "$n"); do
    f=$out/graph/player.$((++players_started)).txt
    "${pw_bg[@]}" "$latency_reader" native "$tap" >"$f" 2>&1 &
    pid=$!
    local until=$(($(now) + TOLD_WITHIN)) ok=0
    while :; do
      told=$(last_told "$f") want=$(last_told "$ref")
      [[ -n $told && -n $want ]] && ((told - want <= TOLD_FRAMES && want - told <= TOLD_FRAMES)) && { ok=1; break; }
      (($(now) >= until)) && break
      sleep 0.2
    done
    id=$(node_of_pid "$pid")
    ids+=("${id:-?}")
    if ((ok)); then note "player $k on the tap (node ${id:-?}) is told $told frames"
    else fail "told: player $k on the tap (node ${id:-?}, ${f##*/}) is told ${told:-nothing} frames $TOLD_WITHIN s after its start; a player on the default output is told ${want:-nothing}"; fi
    kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  done
  kill -TERM "$ref_pid" 2>/dev/null; wait "$ref_pid" 2>/dev/null
  note "the players on the tap had node ids ${ids[*]}"
  check_no_replay players
}
# A second output with a routed speaker's node name appears (a second device of the same model,
# or a user's copy): the array plays on, and starts again with both there.
do_dup_output() {
  playing_first
  local name=test-sink-a before id= s k failure
  before=" $(nodes_named "$name") "
  pw_sink "$name" "Soak copy of $name"
  for _ in $(seq 50); do
    for k in $(nodes_named "$name"); do [[ $before == *" $k "* ]] || id=$k; done
    [[ -n $id ]] && break
    sleep 0.1
  done
  [[ -n $id ]] || { fail "dup-output: the second output named $name did not appear in the graph"; return; }
  note "a second output named $name appears (node $id)"
  fault all dup_output
  idle_for 3
  check_live_again "a second output named $name appeared" && check_playing "a second output named $name appeared"
  if live_now && press_startstop true && ! live_now; then
    want_live=0
    if press_startstop false; then
      want_live=1
      fault all start
      local until=$(($(now) + LIVE_WITHIN))
      while ! live_now && (($(now) < until)); do sleep 1; done
    fi
    if live_now; then
      want_live=1
      check_playing "a start with two outputs named $name"
    else
      # Refused (the start button disabled, or the start failed): what the phone shows says why.
      s=$(state)
      failure=$(jq -r '[.startFailure, .startHelp] | map(select(. != null and . != "") |
        if type == "string" then . else tojson end) | join("; ")' <<<"$s" 2>/dev/null)
      fail "dup-output: the array does not start with two outputs named $name: ${failure:-no reason shown}"
    fi
  fi
  pw_env pw-cli destroy "$id" >/dev/null 2>&1
  note "the second output named $name is gone"
  idle_for 3
  # A start refused above is pressed again now that the copy is gone, as the user would.
  ((want_live)) && ! live_now && press_startstop false && fault all start
  check_live_again "the second output named $name went" && check_playing "the second output named $name went"
  check_no_replay dup-output
}
# A new output (a headset connecting) takes the default: the desktop sets it twice, 0.3-0.6 s
# apart, as a switch-on-connect policy does. A player on the default output keeps feeding the
# array, or the program says truly which output now plays.
headsets=0
do_new_default() {
  playing_first
  local name=soak-headset-$((++headsets)) desc="Soak headset $headsets" gap=$((3 + RANDOM % 4)) pid id= where told
  local log_at value away
  [[ -e $out/graph/quiet.wav ]] || make_wav "$out/graph/quiet.wav" $((48000 * 40)) 0
  "${pw_bg[@]}" pw-play "$out/graph/quiet.wav" 2>>"$out/graph/tools.err" &
  pid=$!
  for _ in $(seq 20); do id=$(node_of_pid "$pid"); [[ -n $id ]] && break; sleep 0.2; done
  sleep 1
  note "a player on the default output ($(default_output)) feeds $(linked_to "${id:-0}")"
  log_at=$(stat -c %s "$support_dir/lifecycle.log" 2>/dev/null || echo 0)
  pw_sink "$name" "$desc" "priority.session=2000"
  value="{ \"name\": \"$name\" }"
  note "a new output $name appears and takes the default twice, 0.$gap s apart"
  fault all new_default
  sleep 0.5
  pw_env pw-metadata -n default 0 default.configured.audio.sink "$value" Spa:String:JSON >/dev/null
  sleep "0.$gap"
  pw_env pw-metadata -n default 0 default.configured.audio.sink "$value" Spa:String:JSON >/dev/null
  idle_for 4
  where=$(linked_to "${id:-0}")
  # The program tells a choice it leaves alone in a notice and on the phone, which names the
  # output the computer's sound now plays on: the notice's own words, naming this output.
  told=$(tail -c +$((log_at + 1)) "$support_dir/lifecycle.log" 2>/dev/null |
    grep -F -e "System output moved to “$desc” again right after it was put back" \
      -e "System output moved to “$name” again right after it was put back" | tail -n 1)
  away=$(state | jq -r '.tap.system_output_away // empty' 2>/dev/null)
  if [[ $where == *QuillaryFront* ]]; then
    note "the player still feeds the array; the default output is $(default_output)"
  elif [[ -n $away && ($away == "$desc" || $away == "$name") ]]; then
    note "the player feeds ${where:-nothing} and the phone says the sound plays on $away"
  elif [[ -n $told ]]; then
    note "the player feeds ${where:-nothing} and the program said so: $(head -c 300 <<<"$told")"
  else
    fail "default-kept: a player on the default output feeds ${where:-nothing} after $name took the default twice, and the program did not say the sound plays there (no notice \"System output moved to “$desc”…\", the phone shows '${away:-nothing}'; default $(default_output), live $(state | jq -r .live))"
  fi
  kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  local ids; ids=$(nodes_named "$name")
  for k in $ids; do pw_env pw-cli destroy "$k" >/dev/null 2>&1; done
  pw_env pw-metadata -n default -d 0 default.configured.audio.sink >/dev/null 2>&1
  note "the output $name is gone"
  idle_for 3
  ((want_live)) && ! live_now && press_startstop false && fault all start
  check_live_again "the new output $name went" && check_playing "the new output $name went"
  check_no_replay new-default
}
# No node played audio twice (its "replayed" counter; a margin that steps later is a glide or a
# gap, never a replay): read after every graph kind, with the steps each node took.
check_no_replay() {
  local kind=$1 counts replayed
  counts=$(state | jq -c '[.nodes[]? | select(.id | startswith("net:soak")) | {id,
    replayed: ((.status // "") | (capture(" replayed=(?<n>[0-9]+)") // {n: "0"}) | .n | tonumber),
    gapped: ((.status // "") | (capture("gapped_steps=(?<n>[0-9]+)") // {n: "0"}) | .n | tonumber),
    glided: ((.status // "") | (capture("glided_steps=(?<n>[0-9]+)") // {n: "0"}) | .n | tonumber)}]' 2>/dev/null)
  replayed=$(jq -r '[.[] | select(.replayed > 0) | "\(.id) \(.replayed) frames"] | join(", ")' <<<"${counts:-[]}" 2>/dev/null)
  note "$kind: steps taken $(jq -c 'map({(.id): "\(.gapped) gapped, \(.glided) glided"}) | add' <<<"${counts:-[]}" 2>/dev/null)"
  [[ -z $replayed ]] || fail "$kind: nodes played audio a second time: $replayed"
}
# The host's one-minute load stands at twice its core count for 40-70 s, as the stand-in load
# average the program reads (the machine does no work): the program reads it, and no node counts
# an underrun, a reset, a step or a repeat (a margin may change; no stream may stop or jump for
# it). The counters from each node's status line: underruns, resets, slams (its output stepped to
# the deadline rather than steered) and repeats (frames it played twice, where its status line
# has them); a counter a line does not have reads 0.
LOAD_SPIKE_COUNTERS=(underruns resets slams repeats)
node_counts() {
  state | jq -c --args '[.nodes[]? | select(.id | startswith("net:soak")) | .status as $line | {id, jitter_ms,
    c: ([$ARGS.positional[] as $k | {($k): (($line // "") | (capture("(^| )" + $k + "=(?<n>[0-9]+)") // {n: "0"}) | .n | tonumber)}] | add)}] |
    sort_by(.id)' "${LOAD_SPIKE_COUNTERS[@]}" 2>/dev/null
}
do_load_spike() {
  playing_first
  local cores secs=$((40 + RANDOM % 31)) load before after read= rose
  cores=$(getconf _NPROCESSORS_ONLN)
  load=$((cores * 2))
  before=$(node_counts)
  printf '%-31s\n' "$load" 1<>"$out/load"
  note "the host's load stands at $load on $cores cores for $secs s (a stand-in: the machine does no work)"
  fault all load_spike
  local until=$(($(now) + 10))
  while (($(now) < until)); do
    read=$(state | jq -r '.health.mac.load1 // empty' 2>/dev/null)
    [[ -n $read ]] && awk -v r="$read" -v l="$load" 'BEGIN { exit !(r >= l - 0.5) }' && break
    sleep 1
  done
  awk -v r="${read:-0}" -v l="$load" 'BEGIN { exit !(r >= l - 0.5) }' ||
    fail "load-spike: the program reads a load of ${read:-nothing} 10 s into a stand-in load of $load"
  idle_for "$secs"
  after=$(node_counts)
  printf '%-31s\n' "$host_load" 1<>"$out/load"
  note "the host's load is back at $host_load; margins $(jq -c 'map({(.id): .jitter_ms}) | add' <<<"${before:-[]}" 2>/dev/null) -> $(jq -c 'map({(.id): .jitter_ms}) | add' <<<"${after:-[]}" 2>/dev/null)"
  rose=$(jq -rn --argjson b "${before:-[]}" --argjson a "${after:-[]}" '[$a[] as $y |
    ([$b[] | select(.id == $y.id)] | first) as $x | select($x != null) |
    [$y.c | keys[] as $k | select($y.c[$k] > $x.c[$k]) | "\($k) \($x.c[$k]) -> \($y.c[$k])"] as $up |
    select($up | length > 0) | "\($y.id) (\($up | join(", ")))"] | join("; ")' 2>/dev/null)
  [[ -n $before && -n $after && $before != "[]" ]] ||
    fail "load-spike: no node's counters read around the spike (before ${before:-nothing}, after ${after:-nothing})"
  [[ -z $rose ]] || fail "load-spike: nodes counted underruns, resets, steps or repeats while the host's load stood at $load: $rose"
  check_no_replay load-spike
}
