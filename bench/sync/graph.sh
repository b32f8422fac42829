# Sourced by the sync benches (side_by_side.sh, array_in_time.sh): their private audio graph in
# $work/pw, and the null sinks and links they build in it.

# Starts the private graph (tests/pipewire/pw_daemon.sh) and points this shell's PipeWire clients
# and the program at it.
graph_start() {
  "$root/tests/pipewire/pw_daemon.sh" start "$work/pw" || exit 1
  # shellcheck disable=SC1091
  source "$work/pw/env"
  export QUILLARY_AUDIO=pipewire
}

# Stops the private graph and removes $work, unless keep_logs is set ($1 names the bench).
graph_stop() {
  "$root/tests/pipewire/pw_daemon.sh" stop "$work/pw"
  if [[ -n ${keep_logs:-} ]]; then
    echo "$1: logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
}

sink() {  # node name, description, channels, positions, extra properties
  pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$1 node.description=\"$2\"
    media.class=Audio/Sink audio.channels=$3 audio.position=[$4] object.linger=true $5 }" >/dev/null
}

# True when the input port ($2) has a link from the output port ($1). Only the lines under the
# input port's own heading in `pw-link -l` count: for a port that does not exist (yet) pw-link
# lists every link of the graph, where the output port may show up linked to something else.
linked() {
  pw-link -l "$2" 2>/dev/null | awk -v out="$1" -v port="$2" '
    /^[^ \t]/ { under = ($0 == port); next }
    under && /^[ \t]*\|<- / { sub(/^[ \t]*\|<- /, ""); if ($0 == out) found = 1 }
    END { exit !found }'
}

# Links each pair of ports (output input output input ...), retrying for up to 5 s while the
# ports appear; fails when a pair is still unlinked then.
link_all() {
  local links=("$@") count i
  for _ in $(seq 50); do
    count=0
    for ((i = 0; i < ${#links[@]}; i += 2)); do
      pw-link "${links[i]}" "${links[i + 1]}" >/dev/null 2>&1
      linked "${links[i]}" "${links[i + 1]}" && ((++count))
    done
    ((count == ${#links[@]} / 2)) && return 0
    sleep 0.1
  done
  return 1
}
