#!/usr/bin/env bash
# Installs the Debian packages Quillary builds and tests with. This file owns the list:
# every later need is added here, nothing is installed by hand.
#   scripts/deps.sh run     # what the build and the program need (./run.sh)
#   scripts/deps.sh node    # only what the node build (QUILLARY_NODE_ONLY) and the node need
#   scripts/deps.sh         # those plus what the test suite runs beside ours (./test.sh)
#   scripts/deps.sh fuzz    # the full list plus clang's libFuzzer for scripts/fuzz.sh
#   scripts/deps.sh bench   # the full list plus what bench/sync/side_by_side.sh runs beside ours
#   scripts/deps.sh package # only what scripts/package.sh needs to make and check the packages:
#                           # the package build's own list, not the test suite's
# It says what it installs and how far it has come (a first install takes minutes). While another
# apt or dpkg holds its lock (a desktop's unattended upgrades), it says so and waits.
set -euo pipefail

# The build (configuring the one build folder needs the test and benchmark libraries too, so
# ./run.sh and ./test.sh share it) and the program at run time.
RUN_PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git locales
  libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev
  nlohmann-json3-dev libkissfft-dev libssl-dev libcurl4-openssl-dev libicu-dev tzdata
  libpng-dev libjpeg62-turbo-dev
  libsndfile1-dev libsamplerate0-dev
  libexpat1-dev  # the streaming XML reader of the listening-test validation
  libfreetype-dev libfontconfig-dev fonts-dejavu-core  # the monospaced text measure of badges
  libplist-dev xdg-utils
  pipewire pipewire-bin wireplumber dbus dbus-daemon libpipewire-0.3-dev
  libavahi-client-dev libqrencode-dev
  libx264-dev
  libsdbus-c++-dev
  qt6-base-dev  # the window (Qt Widgets; Core, Gui, Widgets, Test and the offscreen platform)
  libpulse-dev libasound2-dev  # the latency tests' player reads its latency through pulse and ALSA
  fonts-inter  # the window's sans family (fonts-dejavu-core gives its monospaced one)
)

# The node build on a small computer (scripts/build.sh node): the node program, its layers' tests
# and the service it runs as. Avahi's client is built into the platform's core (".local"
# look-ups of node addresses) and its tests; the node program does not link it. It does link
# sdbus-c++: its PipeWire backend reads Bluetooth speakers' batteries from BlueZ.
NODE_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libkissfft-dev libssl-dev libcurl4-openssl-dev
  pipewire pipewire-bin wireplumber dbus dbus-daemon libpipewire-0.3-dev
  libavahi-client-dev libsdbus-c++-dev
  iproute2  # the node-path tests make network namespaces of their own
  systemd  # the node runs as a user service; its test checks the unit with systemd-analyze
)

# Only the test suite runs these beside our own programs.
TEST_PACKAGES=(
  iproute2 curl
  jq  # the soak's household checks are run on stubs of their faults (bench/soak/fixtures)
  zbar-tools  # reads the QR codes the program prints and draws
  ffmpeg  # decodes the window stream
  chromium  # the web pages run headless in the browser tests
  vlc-bin vlc-plugin-base pipewire-pulse  # the real media player of the desktop tests
  pipewire-alsa  # the latency tests' ALSA player reaches the graph through its plugin
  avahi-daemon avahi-utils  # the real mDNS daemon of the desktop tests
  systemd  # systemd-analyze checks the node's service unit
  gdb  # a PipeWire test that hangs shows its threads' stacks before its timeout
  clang  # Build.FuzzedCodeCompilesWithClang parses the fuzzed code as scripts/fuzz.sh compiles it
  desktop-file-utils appstream  # packaging.InstallLayout validates the installed entry and metainfo
  xvfb  # scripts/measure-cpu.sh: the window's cost measured on a display
  python3-dissononce  # a Noise implementation we did not write, run against the node handshakes
  # app.AccessibleWindow: the window on an X display of its own, walked through AT-SPI as a
  # screen reader walks it (libatspi from Python) and typed at with xdotool
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi xdotool
)

# What scripts/package.sh needs, and nothing of the test suite: the Release builds (compilers,
# the Build-Depends of packaging/debian/control), Debian's packaging tools and the checks it runs
# on the packages (lintian, desktop-file-validate, appstreamcli, systemd-analyze for the node's
# unit; debootstrap for its --check chroot), and the cross compiler and emulator of the arm64
# node's package, so that scripts/package.sh needs no root.
PACKAGE_PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git dpkg-dev
  nlohmann-json3-dev libkissfft-dev libssl-dev libcurl4-openssl-dev
  libpipewire-0.3-dev libavahi-client-dev libplist-dev libsdbus-c++-dev
  libicu-dev libpng-dev libjpeg62-turbo-dev libqrencode-dev libx264-dev
  libsndfile1-dev libsamplerate0-dev libexpat1-dev libfreetype-dev libfontconfig-dev qt6-base-dev
  debhelper lintian desktop-file-utils appstream systemd debootstrap
  g++-aarch64-linux-gnu qemu-user-static  # the arm64 node's package (scripts/cross.sh's own two)
)
# Only scripts/fuzz.sh links with libFuzzer; the normal build and the suite never need it.
FUZZ_PACKAGES=(libfuzzer-14-dev)
# Only the hand-run sync comparison (bench/sync/side_by_side.sh) needs these: the other
# multi-room player it measures ours against, and the pulse server its client plays through.
# scripts/soak.sh reads the phone's state documents and the settings with jq and draws its plot
# with gnuplot. The node sender's benchmark turns segmentation offload off on its veth pair with
# ethtool.
BENCH_PACKAGES=(snapserver snapclient pipewire-pulse pulseaudio-utils jq gnuplot-nox ethtool)

wanted=("${RUN_PACKAGES[@]}")
case ${1:-} in
  run) ;;
  node) wanted=("${NODE_PACKAGES[@]}") ;;
  "") wanted+=("${TEST_PACKAGES[@]}") ;;
  fuzz) wanted+=("${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}") ;;
  bench) wanted+=("${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
  package) wanted=("${PACKAGE_PACKAGES[@]}") ;;
  *) echo "usage: scripts/deps.sh [run|node|fuzz|bench|package]" >&2; exit 2 ;;
esac
# Each package once, in the order first named.
PACKAGES=()
declare -A named=()
for p in "${wanted[@]}"; do
  [[ -n ${named[$p]:-} ]] && continue
  named[$p]=1
  PACKAGES+=("$p")
done

# One query for the whole list (a name dpkg does not know is left out of its answer, so it counts
# as missing).
declare -A installed=()
while read -r name status; do
  [[ $status == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

# apt's status lines (APT::Status-Fd) as one line for each tenth of the download and of the
# install, so a long first install shows that it moves.
progress() {
  local kind pct step said=""
  while IFS=: read -r kind _ pct _; do
    case $kind in
      dlstatus) kind=downloaded ;;
      pmstatus) kind=installed ;;
      *) continue ;;
    esac
    step=$((${pct%%.*} / 10 * 10))
    [[ $said == "$kind $step" ]] && continue
    said="$kind $step"
    echo "deps: $step% $kind"
  done
}

# apt's locks. Another apt or dpkg may hold them for minutes (a desktop's unattended upgrades):
# every call waits for them, saying so, instead of failing at once. apt-get install waits by
# itself (DPkg::Lock::Timeout); apt-get update does not, so the lock holder is waited for here
# first, read from the kernel's table of file locks.
LOCK_WAIT=${DEPS_LOCK_WAIT:-1800}
LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
# The process holding one of the locks, or nothing.
lock_holder() {
  local lock inode pid
  for lock in "${LOCKS[@]}"; do
    [[ -e $lock ]] || continue
    inode=$(stat -c %i "$lock")
    # (A line of /proc/locks: "1: POSIX ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF"; "->" marks a waiter.)
    pid=$(awk -v i=":$inode\$" '$2 != "->" && $6 ~ i { print $5; exit }' /proc/locks)
    [[ -n $pid ]] && { echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone)) holds $lock"; return 0; }
  done
  return 0
}
wait_for_apt() {
  local holder said="" waited=0
  while holder=$(lock_holder) && [[ -n $holder ]]; do
    [[ $said == "$holder" ]] || { echo "deps: waiting for apt's lock: process $holder"; said=$holder; }
    ((waited < LOCK_WAIT)) || { echo "deps: apt's lock was still held after $LOCK_WAIT s: $holder" >&2; exit 1; }
    sleep 2
    waited=$((waited + 2))
  done
  [[ -z $said ]] || echo "deps: apt's lock is free"
}
apt_options=(-o DPkg::Lock::Timeout="$LOCK_WAIT")

if ((${#missing[@]})); then
  echo "deps: installing ${#missing[@]} packages and what they need: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then
    # (A Debian installed with a root password, or a minimal one, has no sudo: root installs.)
    if ! command -v sudo >/dev/null; then
      echo "deps: installing needs root, and this system has no sudo: run it as root, su -c 'scripts/deps.sh${1:+ $1}'," \
        "then go on as yourself" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "deps: reading the package lists"
  wait_for_apt
  $SUDO apt-get "${apt_options[@]}" update -qq
  wait_for_apt
  $SUDO apt-get "${apt_options[@]}" install -y -qq --no-install-recommends -o APT::Status-Fd=1 "${missing[@]}" | progress
  echo "deps: done"
fi

# ./run.sh, the node build and the package build stop here: the rest is the test suite's.
if [[ ${1:-} == run || ${1:-} == node || ${1:-} == package ]]; then exit 0; fi

# The web pages' browser tests run on the machine's node (20 or later; Debian's nodejs is older
# than the pinned playwright-core accepts, so it is never installed here) with the node modules
# of tests/remote/web/package-lock.json, installed once into a cache folder named by its digest.
web_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/remote/web"
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if ((node_major < 20)); then
  echo "deps: the web page tests need node 20 or later on the PATH (found: $(node --version 2>/dev/null || echo none))."
elif [[ -f $web_dir/package-lock.json ]]; then
  web_cache="${XDG_CACHE_HOME:-$HOME/.cache}/quillary/web-tests/$(sha256sum "$web_dir/package-lock.json" | cut -c1-16)"
  if [[ ! -d $web_cache/node_modules ]]; then
    echo "deps: installing the web test modules into $web_cache"
    mkdir -p "$web_cache"
    cp "$web_dir/package.json" "$web_dir/package-lock.json" "$web_cache/"
    (cd "$web_cache" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null) || { rm -rf "$web_cache/node_modules"; exit 1; }
  fi
fi
