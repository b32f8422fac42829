#!/usr/bin/env bash
# Builds the tree for another processor and runs a chosen list of its tests under emulation.
#   scripts/cross.sh arm64          # the whole tree for aarch64 into build-arm64/
#   scripts/cross.sh arm64 --node   # only the node build (-DQUILLARY_NODE_ONLY=ON) and its tests,
#                                   # into build-arm64-node/
#   scripts/cross.sh arm64 --node --dsp  # only the DSP kit's and the render kernel's bit-exact
#                                         # tests (what CI runs: see .ci/run)
#   scripts/cross.sh arm64 --dsp    # those and the layout lanes' golden subset, in the whole
#                                   # tree's configuration (the layout code is not in the node's)
#   scripts/cross.sh arm64 --no-test  # build only
#   scripts/cross.sh arm64 ... -DNAME=VALUE  # cache entries passed on to the configure
#                                            # (scripts/package.sh: an installed build)
# It installs this machine's cross compiler and qemu-user-static (apt), and unpacks Debian's arm64
# libraries and headers into a root of its own (build-arm64/sysroot) through a private apt state:
# nothing of this machine's own packages is added, upgraded or removed for the arm64 side (adding
# arm64 -dev packages to the machine itself through multiarch needs every shared library at the
# very version its amd64 twin has, which a machine a point release behind the archive cannot get
# without upgrading its own libc). Then it configures with cmake/aarch64-linux-gnu.cmake, builds
# and runs the tests below through qemu-aarch64-static (CMAKE_CROSSCOMPILING_EMULATOR).
#   JOBS=n parallel build and test jobs (all cores when unset); BUILD_DIR (default build-arm64,
#   build-arm64-node with --node); SYSROOT (default build-arm64/sysroot: both builds share it, and
#   the whole tree's root serves the node build too).
#   BUILD_TYPE as scripts/build.sh (default Release: the same code without debug information).
set -euo pipefail
# A command that fails under set -e says where, so a CI log never ends without a word.
trap 'echo "cross: stopped at line $LINENO (exit $?): $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/cross.sh arm64 [--node] [--dsp] [--no-test] [-DNAME=VALUE ...]" >&2; exit 2; }
[[ ${1:-} == arm64 ]] || usage
shift
node=0
dsp=0
run_tests=1
cache_entries=()
for arg in "$@"; do
  case $arg in
    --node) node=1 ;;
    --dsp) dsp=1 ;;
    --no-test) run_tests=0 ;;
    -D?*=*) cache_entries+=("$arg") ;;
    *) usage ;;
  esac
done

if ((node)); then BUILD_DIR=${BUILD_DIR:-build-arm64-node}; else BUILD_DIR=${BUILD_DIR:-build-arm64}; fi
BUILD_TYPE=${BUILD_TYPE:-Release}
JOBS=${JOBS:-$(nproc)}
SYSROOT=${SYSROOT:-build-arm64/sysroot}
mkdir -p "$BUILD_DIR" "$SYSROOT"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
SYSROOT=$(cd "$SYSROOT" && pwd)

# What the tests under emulation prove, and why each is on the list:
#   the node program's own tests (the program a small arm64 computer runs),
#   the DSP kit's (filters, delay lines, the real DFT with its same-bits hash),
#   the render kernel's and the engine core's (the chain hash ChainOutputIsBitExact, carried
#   state, the allocation-free IO cycle with flush-to-zero on),
#   the node stream's wire, signing and clock code (nodes area),
#   and in the whole-tree build also the engine self-test (ENGINE_TEST), the window's pixel
#   blend against the raster engine on this processor, the measurement kit (its transforms of
#   sizes KissFFT serves, held to their tolerances), and the layout goldens' subset: one golden
#   case per room (28 of the 420 recorded lanes, every programme and separation among them), the
#   dialogue rows and the 35 recorded plans, against the same golden files. (The whole layout
#   report, launch.layout_eval, runs past its 20-minute limit under emulation: run it by hand
#   with a longer --timeout.)
# Tests that need a PipeWire daemon, D-Bus services or a browser stay with the native suite, and so
# do death tests (they start the test program again by its path, which only the emulator runs).
# --dsp keeps the bit-exact core: the real DFT's hash, the DSP kit and the chain hash, and outside
# the node build the layout goldens' subset.
DSP_TESTS='^(platform\.dspkit|render\.(RenderKernel|FloatEnvironment)\.)'
DSP_TARGETS=(platform_tests render_tests)
LAYOUT_TESTS='^evaluation\.(LayoutGolden(Lanes|Programmes|Plans)\.|LayoutGoldenGates\.Plan)'
NODE_TESTS='^(nodeprog\.|nodes\.|render\.(RenderKernel|EngineCore|PeakLimiter|RtAlloc|FloatEnvironment)\.|platform\.(dspkit|RealFFT64|FullyConnectedLayer|HarnessBiquad))'
# Left out as well, for what the emulator cannot give: qemu-user passes no SO_TIMESTAMPNS through
# (the kernel's arrival times: UdpPacketInfo, and DatagramBatch, the node's batched receive), and
# two tests hold real-time figures an emulated process misses (two nodes within 300 us of each
# other; a signed stream's clock fit locking within 20 s).
EXCLUDE='PipeWire|DeathTest|UdpPacketInfo|DatagramBatch|Acceptance\.TwoNodesPlayTheSameSampleAtTheSameTime|KeyedSixLaneStreamFollowsTheFitAndAMove'
WHOLE_TESTS="$NODE_TESTS|^launch\\.engine_test\$|$LAYOUT_TESTS|^ui\\.PixelTarget\\.|^measure\\."

# The libraries the build links, as Debian's arm64 packages (their dependencies come along).
PACKAGES=(
  libc6-dev libstdc++-12-dev
  libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev
  nlohmann-json3-dev libkissfft-dev libssl-dev libcurl4-openssl-dev libicu-dev
  libpng-dev libjpeg62-turbo-dev libsndfile1-dev libsamplerate0-dev libexpat1-dev
  libfreetype-dev libfontconfig-dev libplist-dev
  libpipewire-0.3-dev libavahi-client-dev libqrencode-dev libx264-dev libsdbus-c++-dev
)
((node)) || PACKAGES+=(qt6-base-dev)
HOST_PACKAGES=(g++-aarch64-linux-gnu qemu-user-static)

# Each stage's time, for the budget CI gives this script.
stage_start=$SECONDS
stage_done() { echo "cross: $1 took $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# This machine's cross compiler and emulator: new packages only. A package apt would remove or
# upgrade to install them stops the script instead.
missing=()
for p in "${HOST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "cross: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  plan=$($SUDO apt-get install -s --no-install-recommends "${missing[@]}")
  if grep -Eq '^(Remv|Inst [^ ]+ \[)' <<<"$plan"; then
    echo "cross: installing ${missing[*]} would remove or upgrade packages of this machine:" >&2
    grep -E '^(Remv|Inst [^ ]+ \[)' <<<"$plan" >&2
    exit 1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The arm64 root: a private apt state (arm64 as its only architecture, nothing installed) that
# downloads the packages and their dependencies; each is unpacked into the root. Done again only
# when a package of the list is not in it yet (the whole tree's root holds every package the node
# build needs). Their symbols and shlibs files are gathered as well, into the DEBIAN folder at the
# root's top: dpkg-shlibdeps reads an arm64 program's dependencies from them (scripts/package.sh),
# taking the root for a package build tree.
stamp=$SYSROOT/.packages
# (No stamp yet on a new machine: an empty list, not a failed command under set -e.)
have=" $(cat "$stamp" 2>/dev/null || true) "
need=()
for p in "${PACKAGES[@]}"; do [[ $have == *" $p "* ]] || need+=("$p"); done
[[ -f $SYSROOT/DEBIAN/symbols ]] || need=("${PACKAGES[@]}")
if ((${#need[@]})); then
  echo "cross: unpacking Debian's arm64 libraries into $SYSROOT"
  state=$SYSROOT.apt
  rm -rf "$SYSROOT" "$state"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$SYSROOT"
  : >"$state/status"
  apt_private=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64
    -o Dir::State="$state" -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
    -o Dir::Cache="$state/cache" -o Debug::NoLocking=true -o APT::Sandbox::User="$(id -un)")
  apt-get "${apt_private[@]}" update -qq
  apt-get "${apt_private[@]}" install -qq -y --download-only --no-install-recommends "${PACKAGES[@]}" >/dev/null
  find "$state/cache/archives" -name '*.deb' -print0 | xargs -0 -P "$JOBS" -I{} dpkg-deb -x {} "$SYSROOT"
  mkdir -p "$SYSROOT/DEBIAN"
  for deb in "$state/cache/archives"/*.deb; do
    for info in symbols shlibs; do
      # (Most packages have neither file: tar finds no member and says nothing here.)
      dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - "./$info" 2>/dev/null >>"$SYSROOT/DEBIAN/$info" || true
    done
  done
  # Links that name an absolute path point into the root instead of this machine's folders.
  find "$SYSROOT" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -sm --relative-to="$(dirname "$link")" "$SYSROOT$target")" "$link"
  done
  rm -rf "$state/cache/archives"
  echo "${PACKAGES[*]}" >"$stamp"
fi
stage_done "host packages and the arm64 root"

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
configure=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DQUILLARY_SYSROOT="$SYSROOT"
  -DCMAKE_BUILD_TYPE="$BUILD_TYPE")
# Said either way: a folder configured once for the node keeps the option in its cache.
if ((node)); then configure+=(-DQUILLARY_NODE_ONLY=ON); else configure+=(-DQUILLARY_NODE_ONLY=OFF); fi
cmake -S . -B "$BUILD_DIR" -G Ninja "${configure[@]}" "${cache_entries[@]}" >/dev/null
stage_done "configure"
((dsp && !node)) && DSP_TARGETS+=(evaluation_tests) && DSP_TESTS="$DSP_TESTS|$LAYOUT_TESTS"
targets=()
if ((dsp)); then for t in "${DSP_TARGETS[@]}"; do targets+=(--target "$t"); done; fi
cmake --build "$BUILD_DIR" -j"$JOBS" "${targets[@]}"
stage_done "build"

((run_tests)) || exit 0
# The window's tests load Qt's offscreen platform from the arm64 root (Qt looks in its own
# installed folder otherwise, which is this machine's).
export QT_PLUGIN_PATH=$SYSROOT/usr/lib/aarch64-linux-gnu/qt6/plugins
tests=$WHOLE_TESTS
((node)) && tests=$NODE_TESTS
((dsp)) && tests=$DSP_TESTS
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS" -R "$tests" -E "$EXCLUDE" || status=$?
stage_done "tests under emulation"
exit $status
