#!/usr/bin/env bash
# The tap's PipeWire fragment, as the install script puts it into a daemon's pipewire.conf.d,
# makes that daemon declare the tap node with our properties and its version.
#   tap_fragment.sh <fragment> <scratch folder>
set -uo pipefail
fragment=${1:?fragment}
dir=${2:?folder}
rm -rf "$dir"
mkdir -p "$dir"/{runtime,conf/pipewire.conf.d,home,config}
chmod 700 "$dir/runtime"
cp /usr/share/pipewire/pipewire.conf "$dir/conf/" || exit 1
cp "$fragment" "$dir/conf/pipewire.conf.d/50-quillary-tap.conf" || exit 1
export HOME=$dir/home XDG_CONFIG_HOME=$dir/config XDG_RUNTIME_DIR=$dir/runtime PIPEWIRE_RUNTIME_DIR=$dir/runtime
export DISABLE_RTKIT=1 PIPEWIRE_LOG_SYSTEMD=false
unset PIPEWIRE_REMOTE
PIPEWIRE_CONFIG_DIR=$dir/conf setsid pipewire >"$dir/daemon.log" 2>&1 </dev/null &
daemon=$!
trap 'kill -TERM -- "-$daemon" 2>/dev/null; kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT
for _ in $(seq 100); do
  info=$(pw-cli info QuillaryTap_UID 2>/dev/null) && break
  sleep 0.1
done
echo "$info"
status=0
for want in 'node.description = "Quillary tap (array input)"' 'quillary.tap.name = "Quillary"' 'media.class = "Audio/Sink"' 'audio.channels = "16"' \
            'quillary.tap = "true"' 'monitor.channel-volumes = "true"' 'quillary.tap.version = "'; do
  grep -qF "$want" <<<"$info" || { echo "FAIL: the tap node lacks $want"; status=1; }
done
exit $status
