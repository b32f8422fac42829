#!/usr/bin/env bash
# Installs the Debian packages Quillary builds and tests with. This file owns the list:
# every later need is added here, nothing is installed by hand.
#   scripts/deps.sh         # what the build, ./run.sh and ./test.sh need
#   scripts/deps.sh fuzz    # those plus clang and libFuzzer for scripts/fuzz.sh
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git locales
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libkissfft-dev libssl-dev libcurl4-openssl-dev libicu-dev tzdata
  libpng-dev libjpeg62-turbo-dev
  libebur128-dev libsndfile1-dev libsamplerate0-dev
  iproute2 curl
  libplist-dev xdg-utils
  pipewire pipewire-bin wireplumber dbus dbus-daemon libpipewire-0.3-dev
  libavahi-client-dev libqrencode-dev zbar-tools
  libx264-dev
  libsdbus-c++-dev dbus-daemon
  ffmpeg  # tests only: decodes the window stream
  libsdbus-c++-dev
)

# Only scripts/fuzz.sh builds with clang; the normal build and the suite never need these.
FUZZ_PACKAGES=(clang libfuzzer-14-dev)
if [[ ${1:-} == fuzz ]]; then
  PACKAGES+=("${FUZZ_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
