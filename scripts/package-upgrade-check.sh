#!/usr/bin/env bash
# The upgrade test of the program's Debian package, by hand and as root:
#   scripts/package-upgrade-check.sh OLDER.deb NEWER.deb
# OLDER.deb is a package of quillary made by scripts/package.sh from an earlier commit, NEWER.deb
# the one to check. Both are installed with apt into an overlay of this machine's own root (the
# root as the lower layer, a scratch folder above it, in a mount namespace of its own: nothing
# reaches the real system, and no Debian mirror is needed beyond what apt fetches for missing
# dependencies). Where both carry the same version, the older one is relabelled VERSION~older.
# It checks, in order:
#   - the older package installs; a tap an earlier build's Setup sheet installed through pkexec
#     (its fragment in /etc, its folder under /usr/local/lib/quillary) is laid beside it;
#   - the upgrade to NEWER.deb removes that copy once and every file of the older layout (no tap
#     bundle folder, "Contents/" or property list is left on disk or in the package's list), and
#     the packaged fragment stands where PipeWire reads packaged fragments, owned by the package,
#     with the newer package's quillary.tap.version; the program finds it there (TAP_PLAN);
#   - repair: a deleted fragment is seen missing by dpkg --verify and by the program, and
#     apt install --reinstall puts it back;
#   - apt remove leaves nothing of the package but what the README says stays (the users' own
#     folders), and apt purge leaves nothing named after it.
set -euo pipefail
trap 'echo "upgrade-check: stopped at line $LINENO (exit $?): $BASH_COMMAND" >&2' ERR

fail() {
  echo "upgrade-check: $*" >&2
  exit 1
}

if [[ -z ${QUILLARY_UPGRADE_OVERLAY:-} ]]; then
  [[ $# -eq 2 ]] || { echo "usage: scripts/package-upgrade-check.sh OLDER.deb NEWER.deb" >&2; exit 2; }
  [[ $(id -u) -eq 0 ]] || fail "needs root (a mount namespace, an overlay and chroot)"
  for deb in "$1" "$2"; do
    [[ -f $deb ]] || fail "$deb is missing: scripts/package.sh amd64 quillary makes it"
    [[ $(dpkg-deb -f "$deb" Package) == quillary ]] || fail "$deb is not a package of quillary"
  done
  if dpkg-query -W -f '${Status}' quillary 2>/dev/null | grep -q 'installed'; then
    fail "quillary is installed on this machine: the overlay would start from it"
  fi
  scratch=$(mktemp -d /tmp/quillary-upgrade.XXXXXX)
  cp "$1" "$scratch/older.deb"
  cp "$2" "$scratch/newer.deb"
  status=0
  QUILLARY_UPGRADE_OVERLAY=$scratch unshare -m --propagation private bash "$0" || status=$?
  rm -rf "$scratch"
  exit $status
fi

scratch=$QUILLARY_UPGRADE_OVERLAY
root=$scratch/root
mkdir -p "$scratch/upper" "$scratch/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root/tmp/upgrade"
cp "$scratch/older.deb" "$scratch/newer.deb" "$root/tmp/upgrade/"

inside() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
apt_in() { inside env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@"; }
log=$scratch/apt.log

fragment=/usr/share/pipewire/pipewire.conf.d/50-quillary-tap.conf
# Files in the overlay's root, less the folders that hold this machine's work, homes and scratch.
find_in() {
  inside find / -xdev \( -path /work -o -path /tmp -o -path /root -o -path /home -o -path /mnt \) -prune -o \
    \( "$@" \) -print 2>/dev/null || true
}
old_layout='\.driver(/|$)|/Contents(/|$)|Info\.plist'
version=$(dpkg-deb -f "$scratch/newer.deb" Version)
older_version=$(dpkg-deb -f "$scratch/older.deb" Version)
if dpkg --compare-versions "$older_version" ge "$version"; then
  older_version=$version~older
  tmp=$(mktemp -d "$scratch/relabel.XXXXXX")
  dpkg-deb -R "$scratch/older.deb" "$tmp/p"
  sed -i "s/^Version: .*/Version: $older_version/" "$tmp/p/DEBIAN/control"
  dpkg-deb -b "$tmp/p" "$root/tmp/upgrade/older.deb" >/dev/null
  rm -rf "$tmp"
  echo "-- the older package is relabelled $older_version (both were $version)"
fi
tap_version() { sed -n 's/^ *quillary\.tap\.version *= *"\([^"]*\)".*/\1/p' "$root$1"; }
newer_tap_version=$(dpkg-deb --fsys-tarfile "$scratch/newer.deb" | tar -xO ".$fragment" |
  sed -n 's/^ *quillary\.tap\.version *= *"\([^"]*\)".*/\1/p')
[[ -n $newer_tap_version ]] || fail "the newer package's fragment carries no quillary.tap.version"

echo "-- apt install the older package ($older_version)"
apt_in update -qq >>"$log" 2>&1 || true
apt_in install /tmp/upgrade/older.deb >>"$log" 2>&1 || { tail -20 "$log" >&2; fail "the older package did not install"; }
older_tap=absent
if [[ -e $root$fragment ]]; then
  v=$(tap_version $fragment)
  older_tap="present, ${v:+version $v}${v:-without quillary.tap.version}"
fi
echo "its layout: $(inside dpkg -L quillary | grep -cE "$old_layout" || true) paths of a tap bundle; $fragment: $older_tap"
echo "-- an earlier build's Setup sheet installed the tap through pkexec"
mkdir -p "$root/etc/pipewire/pipewire.conf.d" "$root/usr/local/lib/quillary/QuillaryTap.driver/Contents/Resources"
cp "$root$fragment" "$root/etc/pipewire/pipewire.conf.d/50-quillary-tap.conf" 2>/dev/null ||
  echo '# an earlier copy' >"$root/etc/pipewire/pipewire.conf.d/50-quillary-tap.conf"
echo '# an earlier copy' >"$root/usr/local/lib/quillary/QuillaryTap.driver/Contents/Resources/quillary-tap.conf"

echo "-- apt install the newer package ($version): the upgrade"
apt_in install /tmp/upgrade/newer.deb >"$scratch/upgrade.log" 2>&1 || { tail -20 "$scratch/upgrade.log" >&2; fail "the upgrade failed"; }
grep -E '^Unpacking|^Setting up|^quillary:' "$scratch/upgrade.log"
[[ $(inside dpkg-query -W -f '${Version}' quillary) == "$version" ]] || fail "quillary is not at $version after the upgrade"
listed=$(inside dpkg -L quillary | grep -E "$old_layout" || true)
[[ -z $listed ]] || fail "the upgraded package lists another platform's layout: $listed"
left=$(find_in -name '*.driver' -o -name 'Info[.]plist' -o -path '*uillary*/Contents')
[[ -z $left ]] || fail "the older layout outlived the upgrade: $left"
for copy in /etc/pipewire/pipewire.conf.d/50-quillary-tap.conf /usr/local/lib/quillary; do
  [[ ! -e $root$copy ]] || fail "the Setup sheet's copy $copy outlived the upgrade"
done
echo "no tap bundle, Contents/ or property list on disk or in dpkg -L; the Setup sheet's copies are gone"
[[ -f $root$fragment ]] || fail "$fragment is missing after the upgrade"
owner=$(inside dpkg -S "$fragment")
[[ $owner == "quillary: $fragment" ]] || fail "$fragment belongs to: $owner"
[[ $(tap_version $fragment) == "$newer_tap_version" ]] ||
  fail "the installed fragment is at version $(tap_version $fragment), the package's at $newer_tap_version"
echo "$owner, quillary.tap.version = \"$(tap_version $fragment)\""
plan() { inside env HOME=/tmp/upgrade/home TAP_PLAN=1 QT_QPA_PLATFORM=offscreen quillary 2>&1 || true; }
found=$(plan)
echo "$found" | grep 'TAP_PLAN facts'
grep -q "bundled=$fragment bundledVersion=$newer_tap_version" <<<"$found" ||
  fail "the program does not find the packaged fragment at version $newer_tap_version"
grep -q 'primary=- ' <<<"$found" || fail "the program plans to install the tap itself: $(grep 'TAP_PLAN plan' <<<"$found")"

echo "-- repair: the fragment deleted, then apt install --reinstall"
rm "$root$fragment"
verify=$(inside dpkg --verify quillary || true)
grep -q "missing .* $fragment" <<<"$verify" || fail "dpkg --verify does not see the fragment missing: $verify"
echo "dpkg --verify: $verify"
missing=$(plan)
echo "the program then: $(grep 'TAP_PLAN facts' <<<"$missing" | grep -o 'bundled=[^ ]*')"
# (The package file itself: apt only warns, and succeeds, where it cannot download what it is told to
# reinstall.)
apt_in install --reinstall /tmp/upgrade/newer.deb >>"$log" 2>&1 || fail "apt install --reinstall failed"
[[ -f $root$fragment && $(tap_version $fragment) == "$newer_tap_version" ]] || fail "the reinstall did not put the fragment back"
[[ -z $(inside dpkg --verify quillary) ]] || fail "dpkg --verify still finds a fault: $(inside dpkg --verify quillary)"
echo "the fragment is back (version $newer_tap_version) and dpkg --verify finds nothing"

echo "-- apt remove quillary"
mkdir -p "$root/tmp/upgrade/home/.config/quillary"
apt_in remove quillary >>"$log" 2>&1 || fail "apt remove failed"
[[ ! -e $root$fragment ]] || fail "$fragment outlived apt remove"
files=$(inside dpkg -L quillary 2>/dev/null | while read -r f; do [[ -f $root$f ]] && echo "$f"; done || true)
[[ -z $files ]] || fail "apt remove left files of the package: $files"
echo "the fragment and every file of the package are gone; dpkg: $(inside dpkg-query -W -f '${db:Status-Abbrev}' quillary 2>/dev/null || echo unknown)"
apt_in purge quillary >>"$log" 2>&1 || fail "apt purge failed"
left=$(find_in -name '*quillary*')
[[ -z $left ]] || fail "the purge left: $left"
[[ -d $root/tmp/upgrade/home/.config/quillary ]] || fail "the user's own settings folder went with the package"
echo "after apt purge nothing named after quillary is left; the user's ~/.config/quillary stays"
echo "upgrade-check: passed"
