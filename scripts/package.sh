#!/usr/bin/env bash
# Makes the Debian packages of the program (quillary) and of the node (quillary-node), and checks
# them with Debian's own tools.
#   scripts/package.sh                        # both packages for this machine (amd64)
#   scripts/package.sh amd64 quillary-node    # one package
#   scripts/package.sh arm64 [PACKAGE]        # cross-built on scripts/cross.sh's arm64 root
#   scripts/package.sh --check [ARCH] [PACKAGE]  # install, run and purge each package in a clean
#                                             # Debian minbase chroot (root only; by hand, not CI)
# Each package comes from a clean Release build folder configured for installation under /usr
# (build-deb/ARCH/app for quillary: the whole tree; build-deb/ARCH/node for quillary-node: the
# node build, so that the node links only what it calls), then dpkg-buildpackage with the rules
# in packaging/debian: dh_shlibdeps computes the dependencies from what the programs link. The
# packages land in build-deb/ARCH/. Before packing, tests/packaging/install-layout.sh checks that
# the build folder's install rules give each package its listed files; lintian (no error
# allowed), desktop-file-validate and appstreamcli validate then check the packages as they
# install, and the node's unit is verified with the packaged program (an arm64 one through
# qemu-aarch64-static, with the cross root's libraries). The chroot check (--check) runs the
# packaged program against the package's own layout: its tap, bundle and resources.
#   JOBS=n parallel build jobs (all cores when unset); the compiler cache serves the builds.
# scripts/deps.sh package installs the tools (debhelper, lintian, desktop-file-utils, appstream,
# debootstrap); the arm64 build installs its cross compiler itself (scripts/cross.sh).
set -euo pipefail
trap 'echo "package: stopped at line $LINENO (exit $?): $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
root=$PWD

usage() { echo "usage: scripts/package.sh [--check] [amd64|arm64] [quillary|quillary-node]" >&2; exit 2; }
check=0
arch=$(dpkg --print-architecture)
packages=(quillary quillary-node)
named=0
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    amd64 | arm64) arch=$arg ;;
    quillary | quillary-node) packages=("$arg") named=1 ;;
    *) usage ;;
  esac
done
out=$root/build-deb/$arch
JOBS=${JOBS:-$(nproc)}

if ((check)); then
  # Without a package named, the check takes the packages made for ARCH: the program is made for
  # amd64 only as the README has it, so `--check arm64` checks the node.
  if ((!named)); then
    made=()
    for p in "${packages[@]}"; do compgen -G "$out/${p}_*_$arch.deb" >/dev/null && made+=("$p"); done
    ((${#made[@]})) || { echo "package: no package in $out to check: make one first (scripts/package.sh $arch quillary-node)" >&2; exit 1; }
    packages=("${made[@]}")
  fi
  exec scripts/package-check.sh "$arch" "${packages[@]}"
fi

for tool in dpkg-buildpackage dh lintian desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing: scripts/deps.sh package installs it" >&2; exit 1; }
done

# The package's version is the project's; the changelog and the metainfo's newest release say the
# same (the build number, a count of commits, is the program's bundle version).
version=$(sed -n 's/^project(Quillary VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
if [[ $changelog_version != "$version" ]]; then
  echo "package: packaging/debian/changelog is at $changelog_version, the project at $version: add a changelog entry" >&2
  exit 1
fi
build_number=$(git rev-list --count HEAD 2>/dev/null || echo 0)

# Debian's hardening flags for the target (dpkg-buildflags: _FORTIFY_SOURCE, the strong stack
# protector, format checks, a read-only GOT bound at start), without its -g and -O2: a Release build
# sets its own optimisation and carries no debug information. Its file-path maps are left out too:
# they name the build folder, which would keep the compiler cache from serving another checkout.
buildflags() {
  DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath" \
    DEB_CFLAGS_MAINT_STRIP="-g -O2" DEB_CXXFLAGS_MAINT_STRIP="-g -O2" dpkg-buildflags --get "$1"
}
cppflags=$(buildflags CPPFLAGS)
# A Release build for /usr without tests or benchmarks, with the packaged bundle identity.
configure=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQUILLARY_INSTALLED_BUILD=ON
  -DQUILLARY_BUILD_TESTS=OFF -DQUILLARY_BUILD_BENCH=OFF
  -DCMAKE_C_FLAGS="$cppflags $(buildflags CFLAGS)" -DCMAKE_CXX_FLAGS="$cppflags $(buildflags CXXFLAGS)"
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE="$(buildflags LDFLAGS)"
  -DQUILLARY_BUNDLE_IDENTIFIER=com.quillary.app -DQUILLARY_BUNDLE_SHORT_VERSION="$version"
  -DQUILLARY_BUNDLE_VERSION="$build_number")

# Builds one folder afresh: KIND app (the whole tree) or node (the node build).
build() {
  local kind=$1 dir=$out/$1 node=OFF
  [[ $kind == node ]] && node=ON
  rm -rf "$dir"
  echo "package: building $kind for $arch in ${dir#"$root"/}"
  if [[ $arch == arm64 ]]; then
    local flags=(--no-test)
    [[ $kind == node ]] && flags+=(--node)
    BUILD_DIR=$dir JOBS=$JOBS scripts/cross.sh arm64 "${flags[@]}" "${configure[@]}"
  else
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
    export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
    cmake -S . -B "$dir" -G Ninja -DQUILLARY_NODE_ONLY=$node "${configure[@]}" >/dev/null
    local target=quillary
    [[ $kind == node ]] && target=quillary-node
    cmake --build "$dir" -j"$JOBS" --target "$target"
  fi
}

mkdir -p "$out"
for p in "${packages[@]}"; do rm -f "$out/${p}_"*.deb; done
buildpackage=(dpkg-buildpackage -b -us -uc --host-arch="$arch")
env=()
if [[ ${#packages[@]} -eq 1 && ${packages[0]} == quillary ]]; then
  buildpackage+=(--build-profiles=pkg.quillary.app)
elif [[ ${#packages[@]} -eq 1 ]]; then
  buildpackage+=(--build-profiles=pkg.quillary.node)
fi
for p in "${packages[@]}"; do
  case $p in
    quillary) build app; env+=(QUILLARY_APP_BUILD="$out/app") ;;
    quillary-node) build node; env+=(QUILLARY_NODE_BUILD="$out/node") ;;
  esac
done
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  # The target's libraries are in the cross build's root, not installed here: the build
  # dependencies are not checked, and dh_shlibdeps reads the libraries' symbols from the root.
  buildpackage+=(-d)
  env+=(QUILLARY_SYSROOT="$root/build-arm64/sysroot")
fi

# The install rules put each package's files where packaging/debian expects them, checked on the
# very build folders packaged here (configured for /usr, as the test suite's own build is not).
for p in "${packages[@]}"; do
  case $p in
    quillary) tests/packaging/install-layout.sh "$out/app" "$root" app ;;
    quillary-node) tests/packaging/install-layout.sh "$out/node" "$root" node ;;
  esac
done

# dpkg-buildpackage works in a source folder holding debian/ and writes the packages beside it,
# in a folder of its own for each choice of packages.
work=$out/work-$(IFS=+; echo "${packages[*]}")
log=$work/buildpackage.log
rm -rf "$work"
mkdir -p "$work/quillary-$version"
cp -r packaging/debian "$work/quillary-$version/debian"
(cd "$work/quillary-$version" && env "${env[@]}" "${buildpackage[@]}" >"$log" 2>&1) || {
  tail -40 "$log" >&2
  echo "package: dpkg-buildpackage failed (whole log: ${log#"$root"/})" >&2
  exit 1
}
mv "$work"/*.deb "$out/"

status=0
for p in "${packages[@]}"; do
  deb=$(echo "$out/${p}_${version}_${arch}.deb")
  # (The file's own size, not the blocks it takes on this disk.)
  echo "== ${deb#"$root"/} ($((($(stat -c %s "$deb") + 512) / 1024)) KiB)"
  dpkg-deb -f "$deb" Depends Recommends Installed-Size | sed 's/^/   /'
  echo "-- lintian"
  lintian --fail-on error --info --display-level '>=warning' "$deb" || status=1
  # Debian's hardening reached every program (lintian says these at its info level only).
  hardening=$(lintian --tags hardening-no-fortify-functions,hardening-no-relro,hardening-no-bindnow,hardening-no-pie \
    "$deb" 2>&1 | grep -v 'root privileges' || true)
  if [[ -n $hardening ]]; then
    echo "$hardening"
    echo "package: a program lacks Debian's hardening flags" >&2
    status=1
  fi
  tree=$(mktemp -d)
  dpkg-deb -x "$deb" "$tree"
  if [[ $p == quillary ]]; then
    echo "-- desktop-file-validate"
    desktop-file-validate "$tree/usr/share/applications/quillary.desktop" || status=1
    echo "-- appstreamcli validate"
    appstreamcli validate --no-net --pedantic "$tree/usr/share/metainfo/com.quillary.app.metainfo.xml" || status=1
  else
    echo "-- systemd-analyze --user verify (the unit as installed)"
    # (An arm64 node runs through the emulator with the cross build's root for its libraries.)
    NODE_ROOT=$root/build-arm64/sysroot tests/nodeprog/verify-unit.sh "$tree/usr/lib/systemd/user/quillary-node.service" \
      "$tree/usr/bin/quillary-node" README.md "$tree/usr/share/man" || status=1
  fi
  rm -rf "$tree"
done
exit $status
