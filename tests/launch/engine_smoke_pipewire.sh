#!/usr/bin/env bash
# ENGINE_SMOKE on the private PipeWire daemon of the pipewire fixture: pw-cat plays a tone into
# the tap while the smoke test runs the array on "Test Sink A".
#   engine_smoke_pipewire.sh <quillary> <tone.wav> <fixture runtime folder>
set -uo pipefail
exe=$1 wav=$2 runtime=$3
export PIPEWIRE_RUNTIME_DIR=$runtime XDG_RUNTIME_DIR=$runtime
unset PIPEWIRE_REMOTE
pw-cat --playback --target QuillaryTap_UID "$wav" &
player=$!
trap 'kill "$player" 2>/dev/null; wait "$player" 2>/dev/null' EXIT
ENGINE_SMOKE="Test Sink A" QUILLARY_AUDIO=pipewire QUILLARY_REMOTE_PORT=0 \
  "$(dirname "$0")/run_mode.sh" "$exe"
