# Sourced by the sync benches (side_by_side.sh, array_in_time.sh): the null sinks and links they
# build in their private audio graph.

sink() {  # node name, description, channels, positions, extra properties
  pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$1 node.description=\"$2\"
    media.class=Audio/Sink audio.channels=$3 audio.position=[$4] object.linger=true $5 }" >/dev/null
}

# Links each pair of ports (output input output input ...), retrying for up to 5 s while the
# ports appear; fails when a pair is still unlinked then.
link_all() {
  local links=("$@") linked i
  for _ in $(seq 50); do
    linked=0
    for ((i = 0; i < ${#links[@]}; i += 2)); do
      pw-link "${links[i]}" "${links[i + 1]}" >/dev/null 2>&1
      pw-link -l "${links[i + 1]}" 2>/dev/null | grep -q "${links[i]}" && ((++linked))
    done
    ((linked == ${#links[@]} / 2)) && return 0
    sleep 0.1
  done
  return 1
}
