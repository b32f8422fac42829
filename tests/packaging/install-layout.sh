#!/usr/bin/env bash
# Checks that the install rules put each Debian package's files where the package expects them:
# each component (app: package quillary, node: package quillary-node, as packaging/debian/rules
# installs them) is installed under /usr into a scratch folder and must hold exactly the files its
# list here names, with the programs executable and no folder layout of another platform (no
# bundle folder, "Contents/" or property list). The installed desktop
# entry and metainfo must pass desktop-file-validate and appstreamcli validate and name what the
# package installs, and the package's version (packaging/debian/changelog) must be the project's
# and the metainfo's newest release.
# Usage: install-layout.sh BUILD_DIR SOURCE_DIR COMPONENT...
set -euo pipefail
build=$1
src=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^project(Quillary VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
changelog=$(sed -n '1s/^quillary (\([^)]*\)).*/\1/p' "$src/packaging/debian/changelog")
[[ $changelog == "$version" ]] || fail "packaging/debian/changelog is at $changelog, the project at $version"

for component in "$@"; do
  grep -q -- "--component $component\$" "$src/packaging/debian/rules" ||
    fail "packaging/debian/rules installs no component $component"
  dest=$work/$component
  DESTDIR=$dest cmake --install "$build" --component "$component" --prefix /usr >/dev/null
  diff <(cd "$dest" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort) \
    <(LC_ALL=C sort "$here/$component.files") >"$work/diff" ||
    fail "component $component installs other files than tests/packaging/$component.files lists (< installed, > listed):
$(cat "$work/diff")"
  strays=$(cd "$dest" && find . -printf '%P\n' | grep -E '\.driver(/|$)|(^|/)Contents(/|$)|Info\.plist' || true)
  [[ -z $strays ]] || fail "component $component installs another platform's layout: $strays"
  for exe in usr/bin/quillary usr/bin/quillary-node; do
    [[ ! -e $dest/$exe || -x $dest/$exe ]] || fail "$exe is installed without its executable bit"
  done
  if [[ $component == app ]]; then
    for tool in desktop-file-validate appstreamcli; do
      command -v $tool >/dev/null || fail "$tool is missing (scripts/deps.sh installs it)"
    done
    entry=$dest/usr/share/applications/quillary.desktop
    metainfo=$dest/usr/share/metainfo/com.quillary.app.metainfo.xml
    out=$(desktop-file-validate "$entry" 2>&1) && [[ -z $out ]] || fail "desktop-file-validate: $out"
    out=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1) ||
      fail "appstreamcli validate: $out"
    # Clean means no remark at all, down to the pedantic ones.
    ! grep -q '^[EWIP]: ' <<<"$out" || fail "appstreamcli validate: $out"
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [[ -x $dest/usr/bin/$exec_name ]] || fail "the entry starts $exec_name, which is not installed in usr/bin"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [[ -f $dest/usr/share/icons/hicolor/48x48/apps/$icon.png && -f $dest/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] ||
      fail "the entry's icon $icon has no 48x48 or scalable file in the hicolor theme"
    grep -q "<launchable type=\"desktop-id\">$(basename "$entry")</launchable>" "$metainfo" ||
      fail "the metainfo does not launch $(basename "$entry")"
    grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"
  fi
done
echo "the install rules put $* where the packages expect them"
