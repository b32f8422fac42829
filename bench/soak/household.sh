# The soak's household: what it does to the program and its nodes (the kinds, each a do_<kind>
# function drawn by weight) and the checks a household would notice, each failing by its name.
# Sourced by scripts/soak.sh after the program, the nodes and the phone are up.
#
# The checks:
#   playing-after-start  every node the household routed plays within PLAY_WITHIN s of a start:
#                        of the array, of the node, after a wake, a daemon restart or a relaunch;
#                        a node plays when the phone shows it playing and its own received count
#                        (rx in its status line) climbs from one status line the host read to the
#                        next (the program's own "playing" alone is what it believes)
#   locked               every node that plays is deadline-locked within LOCK_WITHIN s more
#                        (the node's mode 2), not left fill-steered
#   routed-kept          a node never forgotten is shown routed (it is named when it is not)
#   rej-auth-flat        a node's authentication refusals stop climbing within REJ_WITHIN s of
#                        its restart, its move, the program's relaunch, a clock step or the
#                        computer's address change: the count stays the same over two status
#                        lines the host read afresh (it polls a node every STATUS_POLL s or so)
#   live-again           the array plays again within LIVE_WITHIN s of a wake, a daemon restart,
#                        a relaunch, a clock step or the computer's address change when it
#                        played before
#   forgot-unrouted      a forgotten node that pairs again is listed, paired and shown unrouted
#                        (the soak cannot route it as a user would: the phone has no routing)
#   stream-again         after the computer's address changes, every routed node's received count
#                        climbs again and the host's send errors to it stop within PLAY_WITHIN s
#   nodes-kept           after the computer's address changes, the same nodes are listed, paired
#                        and routed, no node's key changed and every node still runs
#   phone-link           the link the program shows the phone names the computer's address, at
#                        each launch and after the address changes
#   relaunch-array       after a relaunch the same speakers are routed and the same nodes listed
#   relaunch-token       after a relaunch the phone's link (token) is the same
#   phone-settings       preset, trims, dialog, leveler and volume are as the phone last set them,
#                        after every relaunch and at the end, in the live state and the settings;
#                        a trim is held against the speaker's trims before it plus its delta
#   disk-full            while the settings disk is full the program runs and answers the phone,
#                        shows that settings can't be saved and every settings file parses; the
#                        first change once the disk has room saves what the phone set meanwhile
#   bounds               RSS, threads and descriptors of the program and each node within the
#                        bounds below, the program's RSS growth after it settled, its growth
#                        within each launch after that launch settled, and its growth per hour
#                        in the quiet stretches
#   holes                the holes the program recorded for a node in 10 minutes without a fault
#                        on its link stay within HOLES_MAX (a sample counts only when the node
#                        received since the one before: a link that carries nothing has no holes)
#   churn, wrong         the phone is answered after a burst of tokenless connections; no request
#                        with a wrong token is taken
#   schedule             in runs of half an hour or more every kind was drawn (twice in runs of
#                        an hour or more, five times at a week's density)
#   feedback, told, dup-output, default-kept, load-spike: the graph's and the host load's kinds
#                        (bench/soak/household-graph.sh names them)
#   phone-answers, exit-status, crash, settings-parse, node-start: every command answered 200
#                        and taken, every clean stop status 0, the program and every node never
#                        gone unasked (also just before a relaunch kills it), every state document
#                        a check reads is one, every settings file parses at every sample, every
#                        node starts

# ---- bounds and waits (seconds) ----
PLAY_WITHIN=${SOAK_PLAY_WITHIN:-30}
LOCK_WITHIN=${SOAK_LOCK_WITHIN:-60}
REJ_WITHIN=${SOAK_REJ_WITHIN:-30}
# How often the host reads a node's status line, about (the flat refusal count waits for two).
STATUS_POLL=${SOAK_STATUS_POLL:-8}
LIVE_WITHIN=${SOAK_LIVE_WITHIN:-30}
PROGRAM_RSS_MB=${SOAK_PROGRAM_RSS_MB:-250}
PROGRAM_GROWTH_MB=${SOAK_PROGRAM_GROWTH_MB:-40}
# A coarse ceiling on a launch's RSS rate over its whole life past settling, in a launch that lives
# 10 minutes past it: the week runs' launches whose caches held their bounds grew 45-63 MB per hour
# while the caches filled (no leak), so only a gross leak passes twice that.
PROGRAM_LAUNCH_MB_PER_HOUR=${SOAK_PROGRAM_LAUNCH_MB_PER_HOUR:-120}
# Within one launch, from its first sample 10 minutes after the launch (1 minute in runs of 10
# minutes or less) to its highest. By then the first start's buffers are in place; what still
# comes are the window's caches filling (a halo picture per meter level and colour, toast
# shadows, activity rows), all bounded, and a run's buffers placed afresh at each start.
PROGRAM_LAUNCH_GROWTH_MB=${SOAK_PROGRAM_LAUNCH_GROWTH_MB:-30}
LAUNCH_SETTLE=$((minutes <= 10 ? 60 : 600))
# The RSS growth per hour in the quiet stretches (the slope through their samples): the stand-in
# for leaks too slow for a run of hours to reach a bound above. Only kinds that fill no cache are
# drawn there, so the figure is growth with time; a stretch's first minute is left out (the array
# is started for it when it was stopped), and the figure is held once the stretches cover 10
# minutes: every run of an hour or more has stretches long enough, and fails when it is not held.
PROGRAM_GROWTH_MB_PER_HOUR=${SOAK_PROGRAM_GROWTH_MB_PER_HOUR:-10}
QUIET_SKIP=60
QUIET_COVER=600
PROGRAM_THREADS=${SOAK_PROGRAM_THREADS:-100}
PROGRAM_FDS=${SOAK_PROGRAM_FDS:-256}
NODE_RSS_MB=${SOAK_NODE_RSS_MB:-64}
NODE_THREADS=${SOAK_NODE_THREADS:-24}
NODE_FDS=${SOAK_NODE_FDS:-64}
HOLES_MAX=${SOAK_HOLES_MAX:-10}
# Faults that break a node's link: its own restarts, pulls, moves and re-pairing, the outages of
# the whole array, the array's start (a stream that starts fills the node's buffer first) and a
# node joining it (its restart takes the new member in). A clock step, a full disk, the phone's
# other changes, churn, a load spike, players and outputs coming and going are not: the holes must
# stay within the bound through them.
LINK_FAULTS=" node_restart node_move node_kill node_readdress node_forget audio_restart sleep relaunch start host_readdress host_node "
# The kinds drawn in a quiet stretch: none touches a node's link or stops the array. The program
# ages its hole record on a clock no wall step moves, so a clock step belongs here too.
QUIET_KINDS="volume scene trim streams churn wrong disk_full clock_step"

declare -A routed=() forgotten=() expect_trim=()
expect_preset=
want_live=1
for i in $(seq "$nodes"); do routed[$i]=1 forgotten[$i]=0; done
printf 't_s\twho\tkind\n' >"$out/faults.tsv"
fault() { printf '%d\t%s\t%s\n' "$(now)" "$1" "$2" >>"$out/faults.tsv"; }  # who (node i or all), kind

# Waits that keep the samples going.
idle_for() {  # seconds
  local until=$(($(now) + $1))
  while (($(now) < until)); do
    sample_due
    sleep 1
  done
}
# Whether the array plays, as the phone shows it once it settles: while the array starts (the
# program's own restart to take in a node, or its resume at launch) the phone shows "Starting…"
# and its button waits, so the answer waits too (up to LIVE_WITHIN s).
live_now() {
  local s until=$(($(now) + LIVE_WITHIN))
  while :; do
    s=$(state)
    [[ $(jq -r '.starting' <<<"$s" 2>/dev/null) == true ]] || break
    (($(now) >= until)) && break
    sleep 0.5
  done
  [[ $(jq -r '.live' <<<"$s" 2>/dev/null) == true ]]
}
# Presses the phone's start/stop button as a user would: only when the phone shows it pressable
# (the array plays, or it can start), and only when it still shows the array as the caller saw it.
press_startstop() {  # true|false: what the caller saw
  local s
  s=$(state)
  if [[ $(jq -r '.starting' <<<"$s") == true ]] || [[ $(jq -r '.live' <<<"$s") != "$1" ]]; then
    note "phone: start/stop not pressed, the array changed by itself ($(jq -c '{live, starting}' <<<"$s"))"
    return 1
  fi
  [[ $1 == true || $(jq -r '.canStart' <<<"$s") == true ]] || {
    note "phone: the start button is disabled: $(jq -r '.startHelp' <<<"$s")"; return 1; }
  phone '{"op":"startstop"}'
}
running() { [[ -n ${node_pids[$1]:-} ]]; }
# A node's own faults are lived while the array plays: a stopped array is started first.
playing_first() { ((want_live)) || do_startstop; }
# A running node's index at random, or nothing.
any_node() {
  local up=() i
  for i in $(seq "$nodes"); do running "$i" && up+=("$i"); done
  ((${#up[@]})) && echo "${up[RANDOM % ${#up[@]}]}"
}

# ---- checks ----
# Where the program's threads wait when a start does not come: their stacks (gdb, when installed)
# go to stacks.N.txt, at most 3 a run. The attach stops the program for a few seconds.
stack_dumps=0
dump_stacks() {  # why
  ((stack_dumps < 3)) && [[ -n $app_pid ]] && command -v gdb >/dev/null || return 0
  stack_dumps=$((stack_dumps + 1))
  timeout 120 gdb -p "$app_pid" -batch -ex 'thread apply all bt' >"$out/stacks.$stack_dumps.txt" 2>&1
  note "the program's threads' stacks when $1: stacks.$stack_dumps.txt"
}
check_live_again() {  # context
  ((want_live)) || return 0
  local from=$(now)
  while (($(now) <= from + LIVE_WITHIN)); do
    live_now && { note "the array plays $(($(now) - from)) s after $1"; return 0; }
    sleep 0.5
  done
  # What the phone showed at the end says whether the start failed, still ran, or the program
  # did not answer at all.
  local last; last=$(state | jq -c '{live, starting, canStart, startHelp, startFailure}' 2>/dev/null)
  fail "live-again: the array is not playing $LIVE_WITHIN s after $1 (the phone shows ${last:-no answer within 10 s})"
  dump_stacks "the array did not play again after $1"
  return 1
}
# A state document: a JSON object with the array's state (a body that is not one fails a check).
# (jq -e passes an empty body: the answer itself is read.)
is_state() { [[ $(jq -r 'type == "object" and has("live")' 2>/dev/null) == true ]]; }
# Per wanted node (a JSON list of ids) from a state document: id, whether the phone shows it
# playing, the received count of its status line (-1 without one), the line itself and where it
# stands on the stage; tab-separated.
node_rows() {  # ids
  jq -r --argjson want "$1" '. as $d | $want[] as $id | ([$d.nodes[]? | select(.id == $id)] | first) as $n |
    ([$d.speakers[]? | select(.id == $id)] | first) as $sp |
    [$id, ($n.playing // false), (($n.status // "") | (capture("rx=(?<n>[0-9]+)") // {n: "-1"}) | .n),
     ($n.status // ""), (if $sp == null then "not on stage" elif $sp.routed then "routed" else "shown unrouted" end)] |
    @tsv' 2>/dev/null
}
check_playing() {  # context
  ((want_live)) || return 0
  local want=() i s missing= id playing rx line where
  for i in $(seq "$nodes"); do ((routed[$i])) && running "$i" && want+=("\"net:soak$i\""); done
  ((${#want[@]})) || return 0
  local ids="[$(IFS=,; echo "${want[*]}")]" from=$(now) until=$(($(now) + PLAY_WITHIN))
  # Each node's last status line and its count, and the nodes heard playing: shown playing, with
  # the count up on a line read after the one before.
  local -A last_line=() last_rx=() heard=()
  while :; do
    s=$(state)
    if is_state <<<"$s"; then
      missing=
      while IFS=$'\t' read -r id playing rx line where; do
        [[ -n $id ]] || continue
        if [[ -n ${last_line[$id]+set} && $line != "${last_line[$id]}" ]]; then
          [[ $playing == true ]] && ((rx > last_rx[$id])) && heard[$id]=1
        fi
        [[ -n ${last_line[$id]+set} && $line == "${last_line[$id]}" ]] || { last_line[$id]=$line last_rx[$id]=$rx; }
        [[ -n ${heard[$id]:-} ]] ||
          missing+="${missing:+, }$id ($where, $([[ $playing == true ]] && echo "shown playing" || echo "not shown playing"), rx ${rx/#-1/none})"
      done < <(node_rows "$ids" <<<"$s")
      [[ -z $missing ]] && { note "every routed node plays $(($(now) - from)) s after $1"; check_locked "$1" "$ids"; return 0; }
    else
      missing="no state document (the phone got '$(head -c 80 <<<"$s")')"
    fi
    (($(now) >= until)) && break
    sleep 1
  done
  if [[ $missing == *"shown unrouted"* ]]; then
    fail "routed-kept: a node the household routed and never forgot is shown unrouted $PLAY_WITHIN s after $1: $missing"
  else
    fail "playing-after-start: not playing $PLAY_WITHIN s after $1 (received nothing on a fresh status line): ${missing:-no state}"
    dump_stacks "a node did not play after $1"
  fi
}
# The playing nodes deadline-locked (the node's mode 2: each frame leaves at its deadline on the
# host's clock), not fill-steered: speakers that only keep a buffer's fill wander apart.
check_locked() {  # context ids
  local s loose= from=$(now) until=$(($(now) + LOCK_WITHIN))
  while :; do
    s=$(state)
    if is_state <<<"$s"; then
      loose=$(jq -r --argjson want "$2" '. as $d | [$want[] as $id |
        ([$d.nodes[]? | select(.id == $id)] | first) as $n | select($n == null or $n.mode != 2) |
        "\($id) (mode \($n.mode // "none"))"] | join(", ")' <<<"$s" 2>/dev/null)
      [[ -z $loose ]] && { note "every routed node deadline-locked $(($(now) - from)) s later"; return 0; }
    else
      loose="no state document (the phone got '$(head -c 80 <<<"$s")')"
    fi
    (($(now) >= until)) && break
    sleep 1
  done
  fail "locked: not deadline-locked $LOCK_WITHIN s after every routed node played after $1: ${loose:-no state}"
}
# Every running node's refusal count (or node i's alone) the same over two status lines the host
# read afresh after the one it was first seen on (a status line is read again every STATUS_POLL s
# or so: two reads of one line say nothing). Refusals that stop within REJ_WITHIN s have the two
# fresh lines within two polls more.
check_rej_flat() {  # context [i]
  local sel='startswith("net:soak")' s rows id rej line total flat climbing= until=$(($(now) + REJ_WITHIN + 2 * STATUS_POLL))
  [[ -n ${2:-} ]] && sel=". == \"net:soak$2\""
  local -A last_line=() since=() fresh=()
  while :; do
    s=$(state)
    total=0 flat=0 climbing=
    if is_state <<<"$s"; then
      while IFS=$'\t' read -r id rej line; do
        [[ -n $id ]] || continue
        total=$((total + 1))
        if [[ ${last_line[$id]-} != "$line" || -z ${last_line[$id]+set} ]]; then
          last_line[$id]=$line
          if [[ -n ${since[$id]+set} && ${since[$id]} == "$rej" ]]; then fresh[$id]=$((fresh[$id] + 1))
          else since[$id]=$rej fresh[$id]=0; fi
        fi
        if ((fresh[$id] >= 2)); then flat=$((flat + 1))
        else climbing+="${climbing:+, }$id (rej_auth $rej, the same on ${fresh[$id]} fresh status lines after)"; fi
      done < <(jq -r "[.nodes[]? | select(.id | $sel)] | sort_by(.id)[] | [.id, .rej_auth, (.status // \"\")] | @tsv" \
                 <<<"$s" 2>/dev/null)
      ((total > 0 && flat == total)) && return 0
    else
      climbing="no state document (the phone got '$(head -c 80 <<<"$s")')"
    fi
    (($(now) >= until)) && break
    sleep 2
  done
  fail "rej-auth-flat: refusals not seen flat over two fresh status lines $((REJ_WITHIN + 2 * STATUS_POLL)) s after $1: ${climbing:-no node listed}"
}
# Every routed node's stream flows again: on two reads 2 s apart its received count (rx in the
# status line the host last read from it) climbs and the host's send errors to it stay the same:
# the host reaches the node, the node's answer reaches the host, and the audio arrives.
check_stream_again() {  # context
  ((want_live)) || return 0
  local want=() i a= b= stalled= until=$(($(now) + PLAY_WITHIN))
  for i in $(seq "$nodes"); do ((routed[$i])) && running "$i" && want+=("\"net:soak$i\""); done
  ((${#want[@]})) || return 0
  local ids="[$(IFS=,; echo "${want[*]}")]" from=$(now)
  while :; do
    b=$(state | jq -c --argjson want "$ids" '[.nodes[]? | select(.id as $id | $want | index($id)) |
      {id, rx: ((.status // "") | (capture("rx=(?<n>[0-9]+)") // {n: "0"}) | .n | tonumber), errs: .send_errs}] | sort_by(.id)' 2>/dev/null)
    if [[ -n $a && -n $b ]]; then
      stalled=$(jq -rn --argjson a "$a" --argjson b "$b" --argjson want "$ids" '[$want[] as $id |
        ([$a[] | select(.id == $id)] | first) as $x | ([$b[] | select(.id == $id)] | first) as $y |
        select($x == null or $y == null or $y.rx <= $x.rx or $y.errs != $x.errs) |
        "\($id) (rx \($x.rx // "none") -> \($y.rx // "none"), send errors \($x.errs // "none") -> \($y.errs // "none"))"] | join(", ")')
      [[ -z $stalled ]] && { note "every routed node's stream flows $(($(now) - from)) s after $1"; return 0; }
    fi
    (($(now) >= until)) && break
    a=$b
    sleep 2
  done
  fail "stream-again: not receiving $PLAY_WITHIN s after $1: ${stalled:-no state}"
  dump_stacks "a node's stream did not flow after $1"
}
# The link the program shows a phone (a second start of the program is answered with it, as the
# user who starts it again sees it) names the computer's address now, with the same port and
# token.
second_starts=0
check_phone_link() {  # context
  local got want="http://$host_addr:$port/#t=$token" o=$out/second-start.$((++second_starts)).out
  env "${app_env[@]}" QUILLARY_REMOTE_PORT="$port" timeout 60 "$QUILLARY" >"$o" 2>>"$out/program.err"
  got=$(grep -o 'Phone remote: http://[^ ]*' "$o" | head -n 1)
  got=${got#Phone remote: }
  [[ $got == "$want" ]] || fail "phone-link: after $1 the program shows the phone '${got:-no link}', not $want"
}
check_node_back() {  # i context
  check_playing "$2"
  check_rej_flat "$2" "$1"
}
# A forgotten node that paired again: listed, paired, and not routed.
check_forgot_unrouted() {  # i context
  local id=net:soak$1 s verdict until=$(($(now) + PLAY_WITHIN))
  while :; do
    s=$(state)
    verdict=$(jq -r --arg id "$id" '([.nodes[]? | select(.id == $id)] | first) as $n |
      ([.speakers[]? | select(.id == $id)] | first) as $sp |
      if $n == null then "not listed" elif ($n.paired | not) then "not paired"
      elif $sp != null and $sp.routed then "shown routed" else "ok" end' <<<"$s" 2>/dev/null)
    [[ $verdict == ok ]] && return 0
    [[ $verdict == "shown routed" ]] && break
    (($(now) >= until)) && break
    sleep 1
  done
  if [[ $verdict == "shown routed" ]]; then fail "forgot-unrouted: node $1 shown routed after $2"
  else fail "forgot-unrouted: node $1 ${verdict:-gave no state} $PLAY_WITHIN s after $2"; fi
}
# Preset and trims as the phone last set them, in the live state and in the saved settings.
settings_all() { cat "$config_dir"/*.json 2>/dev/null | jq -s 'add' 2>/dev/null; }
check_phone_settings() {  # context
  local s set id want got
  s=$(state) set=$(settings_all)
  if [[ -n $expect_preset ]]; then
    got=$(jq -r '[.speakers[]? | select(.routed) | .preset] | unique | join(",")' <<<"$s")
    [[ -z $got || $got == "$expect_preset" ]] ||
      fail "phone-settings: the phone set preset $expect_preset; the routed speakers show $got ($1)"
    for i in $(seq "$nodes") local; do
      [[ $i == local ]] && id=${routes[0]%%=*} || { ((routed[$i])) || continue; id=net:soak$i; }
      got=$(jq -r --arg k "dev:$id" '.[$k]["$data"] // empty | @base64d | fromjson | .preset' <<<"$set" 2>/dev/null)
      [[ $got == "$expect_preset" ]] ||
        fail "phone-settings: the phone set preset $expect_preset; the settings hold '$got' for $id ($1)"
    done
  fi
  for id in "${!expect_trim[@]}"; do
    want=${expect_trim[$id]}
    got=$(jq -r --arg id "$id" '[.speakers[]? | select(.id == $id) | .chans[] | "\(.id)=\(.trim)"] | join(" ")' <<<"$s")
    [[ -z $got || $got == "$want" ]] || fail "phone-settings: the phone left $id at trims $want; the state shows $got ($1)"
    got=$(jq -r --arg k "dev:$id" '.[$k]["$data"] // empty | @base64d | fromjson | .trims | to_entries |
                                 sort_by(.key | tonumber) | map("\(.key)=\(.value * 100 | round / 100)") | join(" ")' <<<"$set" 2>/dev/null)
    [[ $got == "$want" ]] || fail "phone-settings: the phone left $id at trims $want; the settings hold '$got' ($1)"
  done
}

# ---- the kinds ----
do_startstop() {
  if live_now; then
    press_startstop true || return
    want_live=0
    ! live_now || fail "phone-answers: the array still plays after the phone's stop"
  else
    press_startstop false || { live_now && want_live=1; return; }
    want_live=1
    fault all start
    check_live_again "the phone's start" && check_playing "the phone's start"
  fi
}
do_volume() {
  local v; v=$(printf '0.%02d' $((10 + RANDOM % 80)))
  phone "{\"op\":\"master\",\"v\":$v}"
  # The phone's volume stops at the guest ceiling (the state's maxVol).
  expect[master]=$(state | jq -r --argjson v "$v" '[$v, (.maxVol // 1)] | min')
}
do_scene() {
  local presets=(Music Movie Night Party) p d on=false
  p=${presets[RANDOM % ${#presets[@]}]}
  phone "{\"op\":\"preset\",\"name\":\"$p\"}"
  [[ $phone_status == 200 ]] && expect_preset=$p
  d=$(printf '0.%02d' $((RANDOM % 100)))
  phone "{\"op\":\"dialog\",\"v\":$d}"
  expect[dialog.enhance]=$d
  ((RANDOM % 2)) && on=true
  phone "{\"op\":\"leveler\",\"on\":$on}"
  expect[loudness.leveler]=$on
}
do_trim() {
  local ids id
  ids=($(state | jq -r '.speakers[]? | select(.routed) | .id'))
  ((${#ids[@]})) || { note "phone: no routed speaker to trim"; return; }
  id=${ids[RANDOM % ${#ids[@]}]}
  local delta=$(((RANDOM % 2) * 2 - 1)) before
  # What the trim must leave: each channel that plays a role moved by the delta within the trim
  # range (-12 to +6 dB), from the trims before it; the others as they were.
  before=$(state | jq -c --arg id "$id" '[.speakers[]? | select(.id == $id) | .chans[]] ')
  phone "{\"op\":\"trim\",\"id\":\"$id\",\"delta\":$delta}"
  [[ $phone_status == 200 ]] || return
  expect_trim[$id]=$(jq -r --argjson d "$delta" '[.[] | "\(.id)=\(if (.roles // [] | length) > 0 then
    ([([.trim + $d, -12] | max), 6] | min) else .trim end)"] | join(" ")' <<<"${before:-[]}")
}
do_streams() {
  local n=$((1 + RANDOM % 4)) secs=$((3 + RANDOM % 20))
  note "phone: $n event streams for $secs s"
  for _ in $(seq "$n"); do timeout "$secs" curl -s -N "$(sign --url "$remote/events")" >/dev/null & done
}
do_node_restart() {
  local i; i=$(any_node); [[ -n $i ]] || return
  playing_first
  note "node $i restarts on its port ${node_ports[i]}"
  local p=${node_ports[i]}
  stop_node "$i"; fault "$i" node_restart
  start_node "$i" "$p" && check_node_back "$i" "node $i's restart"
}
do_node_move() {
  local i; i=$(any_node); [[ -n $i ]] || return
  playing_first
  note "node $i moves to a new port"
  stop_node "$i"; fault "$i" node_move
  start_node "$i" 0 && check_node_back "$i" "node $i's move to a new port"
}
# The plug pulled on a playing node: no goodbye, 20 to 90 s away, then it starts on its port.
do_node_kill() {
  local i; i=$(any_node); [[ -n $i ]] || return
  playing_first
  local p=${node_ports[i]} secs=$((20 + RANDOM % 71))
  note "node $i loses its power (SIGKILL) for $secs s"
  kill -KILL "${node_pids[i]}"; wait "${node_pids[i]}" 2>/dev/null; node_pids[i]=
  fault "$i" node_kill
  idle_for "$secs"
  start_node "$i" "$p" && check_node_back "$i" "node $i's power came back"
}
# The node comes back at another address (a new lease), its port kept: another address on the
# household's LAN, the old one gone from it, or another loopback address without one.
do_node_readdress() {
  local i; i=$(any_node); [[ -n $i ]] || return
  playing_first
  local a=${node_addrs[i]} p=${node_ports[i]} old=${node_addrs[i]}
  while [[ $a == "$old" || " ${node_addrs[*]} " == *" $a "* ]]; do
    if ((net_ns)); then a=$lan_prefix.$((20 + RANDOM % 230)); else a=127.0.0.$((2 + RANDOM % 250)); fi
  done
  note "node $i moves from $old to $a"
  stop_node "$i"; fault "$i" node_readdress
  ((net_ns)) && in_lan ip addr del "$old/24" dev soaklan
  start_node "$i" "$p" "" "$a" && check_node_back "$i" "node $i's move to $a"
}
# The computer's own address changes as a DHCP renewal with a new lease does: the old address
# goes, the computer has none for up to 3 s, then a new one in the same /24 comes with its default
# route. Nothing is restarted: the array plays on every routed node again within the bounds, with
# the same nodes listed and paired (no key issued anew) and every node still running, and the
# link the program shows the phone names the new address.
# The listed nodes, paired or not, and the routed speakers, from a state document.
kept_view() { jq -c '{nodes: [.nodes[]? | {id, paired}] | sort_by(.id), routed: [.speakers[]? | select(.routed) | .id] | sort}'; }
do_host_readdress() {
  ((net_ns)) || return
  playing_first
  local a=$host_addr old=$host_addr gap=$((RANDOM % 4)) i s before after keys_before keys_after
  while [[ $a == "$old" ]]; do a=$lan_prefix.$((2 + RANDOM % 8)); done
  s=$(state)
  before=$(kept_view <<<"$s")
  keys_before=$(cd "$out/nodes" && sha256sum soak*.key soak*.key.old 2>/dev/null)
  note "the computer's address moves from $old to $a ($gap s without one)"
  fault all host_readdress
  ip addr del "$old/24" dev soakhost
  sleep "$gap"
  ip addr add "$a/24" dev soakhost
  ip route replace default via "$lan_prefix.1" dev soakhost
  host_addr=$a node_hello=http://$a:$port
  local context="the computer's move to $a"
  check_live_again "$context" && check_playing "$context"
  check_stream_again "$context"
  check_rej_flat "$context"
  for i in $(seq "$nodes"); do
    running "$i" && ! kill -0 "${node_pids[i]}" 2>/dev/null && fail "nodes-kept: node $i ended after $context"
  done
  after=$(state | kept_view)
  [[ $after == "$before" ]] || fail "nodes-kept: nodes and routes $before before $context; $after after"
  keys_after=$(cd "$out/nodes" && sha256sum soak*.key soak*.key.old 2>/dev/null)
  [[ $keys_after == "$keys_before" ]] || fail "nodes-kept: a node's key changed (paired anew) after $context"
  check_phone_link "$context"
}
# Forgets a node and pairs it again. A node is forgotten only while another stays routed, so the
# array keeps a node to check.
do_node_forget() {
  local i n=0 k cand=()
  for k in $(seq "$nodes"); do ((routed[$k])) && n=$((n + 1)); done
  for k in $(seq "$nodes"); do running "$k" && { ((!routed[$k] || n > 1)) && cand+=("$k"); }; done
  ((${#cand[@]})) || return
  playing_first
  i=${cand[RANDOM % ${#cand[@]}]}
  stop_node "$i"; fault "$i" node_forget
  phone "{\"op\":\"nodeforget\",\"id\":\"net:soak$i\"}"
  routed[$i]=0 forgotten[$i]=1
  unset "expect_trim[net:soak$i]"
  idle_for $((2 + RANDOM % 10))
  note "node $i is added again"
  start_node "$i" 0 afresh && check_forgot_unrouted "$i" "its re-pairing"
  # The nodes still routed played on through the forget and the re-pairing.
  check_playing "node $i's forget and re-pairing"
}
do_audio_restart() {
  if [[ $audio != pipewire ]]; then
    note "audio daemon restart skipped (simulated audio)"
    return
  fi
  note "the audio daemon restarts"
  fault all audio_restart
  tests/pipewire/pw_daemon.sh restart "$out/pw" >>"$out/pw-restarts.log" 2>&1 || fail "live-again: the audio daemon did not restart"
  node_sinks
  check_live_again "the audio daemon's restart" && check_playing "the audio daemon's restart"
}
do_sleep() {
  local secs=$((3 + RANDOM % 15))
  note "sleep for $secs s"
  fault all sleep
  echo sleep >&7
  sleep "$secs"
  echo wake >&7
  note "wake"
  check_live_again "the wake" && check_playing "the wake"
}
do_churn() {
  local secs=$((5 + RANDOM % 20)) n=$((200 + RANDOM % 801))
  note "tokenless churn from $n addresses for $secs s"
  "$churn_tool" --port "$port" --addresses "$n" --seconds "$secs" --mode tokenless --base 127.61. | tee -a "$log"
  check_phone_answers churn "a tokenless churn from $n addresses"
}
# The phone is answered (a state document, status 200) within 10 s, else the check fails.
check_phone_answers() {  # check context
  local code
  code=$(curl -s -m 10 -o "$out/phone.state" -w '%{http_code}' -H "Authorization: $(sign GET "$remote/state")" "$remote/state")
  [[ $code == 200 ]] && is_state <"$out/phone.state" && return 0
  fail "$1: the phone is not answered after $2 (status ${code:-none}: $(head -c 80 "$out/phone.state" 2>/dev/null))"
}
do_wrong() {
  local secs=$((3 + RANDOM % 10)) n=$((20 + RANDOM % 200))
  note "wrong tokens from $n addresses for $secs s"
  local said taken
  said=$("$churn_tool" --port "$port" --addresses "$n" --seconds "$secs" --mode wrong --base 127.62.)
  printf '%s\n' "$said" | tee -a "$log"
  # Every request with a wrong token is refused: one answered 200 was taken.
  taken=$(sed -n 's/.* answers_200=\([0-9]*\).*/\1/p' <<<"$said")
  [[ $taken == 0 ]] || fail "wrong: ${taken:-an unknown number of} requests with a wrong token were taken (churn said: $said)"
  check_phone_answers wrong "wrong tokens from $n addresses"
}
# The program ends (a clean quit every other time, else killed as a crash would) and is started
# again: the same speakers routed, the same nodes, the same phone link, the array as it was.
do_relaunch() {
  local s before nodes_before after nodes_after how=kill status
  ((launches % 2)) && how=quit
  s=$(state)
  before=$(jq -c '[.speakers[]? | select(.routed) | .id] | sort' <<<"$s")
  nodes_before=$(jq -c '[.nodes[]?.id] | sort' <<<"$s")
  note "the program ends ($how) and starts again"
  fault all relaunch
  if [[ $how == quit ]]; then
    end_process "$app_pid"; status=$?
    ((status == 0)) || fail "exit-status: the program ended with status $status at its quit"
  else
    kill -0 "$app_pid" 2>/dev/null || fail "crash: the program was gone before its relaunch killed it"
    kill -KILL "$app_pid"; wait "$app_pid" 2>/dev/null
  fi
  app_pid=
  # The volume is not a setting: a new launch starts at its default.
  unset "expect[master]"
  launch_program || { fail "relaunch-array: the program did not start again"; crashed=1; return; }
  check_live_again "the program's relaunch"
  local until=$(($(now) + PLAY_WITHIN))
  while :; do
    s=$(state)
    after=$(jq -c '[.speakers[]? | select(.routed) | .id] | sort' <<<"$s")
    nodes_after=$(jq -c '[.nodes[]?.id] | sort' <<<"$s")
    [[ $after == "$before" && $nodes_after == "$nodes_before" ]] && { note "the same speakers routed and nodes listed after the relaunch"; break; }
    (($(now) >= until)) && { fail "relaunch-array: routed $before, nodes $nodes_before before; $after, $nodes_after $PLAY_WITHIN s after"; break; }
    sleep 1
  done
  check_playing "the program's relaunch"
  check_rej_flat "the program's relaunch"
  check_phone_settings "after the relaunch"
}
# The settings disk fills while the phone changes the preset and a trim, stays full a while and
# empties: the program runs and answers throughout, every settings file parses, the phone shows
# that settings can't be saved, and the next change once there is room saves them all.
do_disk_full() {
  ((disk_mounted)) || { note "full disk skipped (no settings disk of its own)"; return; }
  local secs=$((10 + RANDOM % 30)) f d
  dd if=/dev/zero of="$disk/fill" bs=64k 2>/dev/null
  note "the settings disk is full ($(df --output=avail -k "$disk" | tail -n 1 | tr -d ' ') kB left) for $secs s"
  fault all disk_full
  do_scene
  do_trim
  idle_for "$secs"
  kill -0 "$app_pid" 2>/dev/null || { fail "disk-full: the program is gone while the disk is full"; crashed=1; return; }
  [[ $(state | jq -r '.unsaved // empty') == *"can't be saved"* ]] ||
    fail "disk-full: the phone does not show that settings can't be saved while the disk is full"
  for f in "$config_dir"/*.json; do
    jq -e . "$f" >/dev/null 2>&1 || fail "disk-full: settings file ${f##*/} does not parse while the disk is full"
  done
  rm -f "$disk/fill"
  note "the settings disk has room again"
  # The next change saves what was held in memory (a dialog level other than the last).
  d=$(printf '0.%02d' $(((10#${expect[dialog.enhance]#0.} + 1 + RANDOM % 98) % 100)))
  phone "{\"op\":\"dialog\",\"v\":$d}"
  expect[dialog.enhance]=$d
  idle_for 2
  [[ -z $(state | jq -r '.unsaved // empty') ]] || fail "disk-full: the phone still shows unsaved settings after a change with room on the disk"
  check_phone_settings "the first change after the disk had room again"
}
# The program's wall clock steps by 2 minutes to 6 hours either way; its monotonic clocks run on.
do_clock_step() {
  local step=$(((2 + RANDOM % 359) * 60))
  ((RANDOM % 2)) && step=$((-step))
  # The holes of each node's last 10 minutes, read before the clock file moves the clock: none
  # of them can leave the 30-minute count in the next few seconds, whichever way it moves.
  local before after lost
  before=$(state | jq -c '[.health.nodes[]? | select(.holes_10m > 0) | {uid, holes_10m}]' 2>/dev/null)
  clock_offset=$((clock_offset + step))
  printf '%-31s\n' "$clock_offset" 1<>"$out/clock"
  note "the program's wall clock steps by $step s (now $clock_offset s off)"
  fault all clock_step
  idle_for 5
  kill -0 "$app_pid" 2>/dev/null || { fail "crash: the program is gone after a clock step"; crashed=1; return; }
  after=$(state | jq -c '[.health.nodes[]? | {uid, holes_30m}]' 2>/dev/null)
  lost=$(jq -rn --argjson b "${before:-[]}" --argjson a "${after:-[]}" '[$b[] as $n |
      ([$a[] | select(.uid == $n.uid)] | first // {holes_30m: 0}) as $m |
      select(($m.holes_30m // 0) < $n.holes_10m) | "\($n.uid) \($n.holes_10m) -> \($m.holes_30m // 0)"] | join(", ")' 2>/dev/null)
  [[ -z $lost ]] || fail "holes-kept: a clock step of $step s lost recorded holes (10-min count before -> 30-min count after: $lost)"
  check_live_again "a clock step of $step s" && check_playing "a clock step of $step s"
  check_rej_flat "a clock step of $step s"
}

kinds=(startstop volume scene trim streams node_restart node_move node_forget audio_restart sleep churn wrong
       node_kill relaunch node_readdress disk_full clock_step)
weights=(3 4 3 3 3 2 1 1 1 1 1 1 2 1 1 1 1)
# The computer's own address changes only on a LAN of the soak's own (a network namespace).
if ((net_ns)); then kinds+=(host_readdress) weights+=(1)
else note "the computer's own address does not change in this run (host_readdress is not drawn): $net_why"; fi
source "$root/bench/soak/household-graph.sh"
# The host's load is the soak's preloaded stand-in (a sanitizer build's runtime preloaded ahead of it).
kinds+=(load_spike) weights+=(1)
if [[ $audio == pipewire ]]; then
  kinds+=(host_node dup_output new_default) weights+=(1 1 1)
  if [[ -n $latency_reader ]]; then kinds+=(players) weights+=(1)
  else note "no players open on the tap in this run (players is not drawn): build pipewire_latency_reader"; fi
else
  note "the graph's kinds are not drawn on the simulated audio system: host_node players dup_output new_default"
fi
