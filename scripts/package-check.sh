#!/usr/bin/env bash
# The install test of the Debian packages (scripts/package.sh --check [ARCH] [PACKAGE] runs it, as
# root, after scripts/package.sh made the packages): each package is installed with apt into a
# fresh Debian bookworm minbase chroot (debootstrap, from the mirror this machine's apt uses),
# run there, and purged; then nothing named after it may be left.
#   the node: --help, a short run on the simulated output, its user unit where systemctl --user
#     finds it and verified by systemd-analyze;
#   the program: --help and a start on the offscreen platform up to its phone remote's link.
# An arm64 chroot runs through qemu-user-static, registered with the kernel's binfmt_misc here
# when it is not yet (the machine's cross tools come with scripts/cross.sh).
# The minbase root is made once per architecture (build-deb/minbase-ARCH.tar) and unpacked afresh
# for every package.
set -euo pipefail
trap 'echo "check: stopped at line $LINENO (exit $?): $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
root=$PWD
arch=$1
shift
packages=("$@")
[[ $(id -u) -eq 0 ]] || { echo "check: needs root (debootstrap, chroot and mounts)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "check: debootstrap is missing: scripts/deps.sh package installs it" >&2; exit 1; }
suite=bookworm
out=$root/build-deb/$arch
version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)

# The Debian mirror this machine's apt reads bookworm's main component from.
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
  awk -v s=$suite '$2 == s && $3 == "main" { print $1; exit }')
[[ -n $mirror ]] || { echo "check: apt has no source for $suite main" >&2; exit 1; }

if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  emulator=/proc/sys/fs/binfmt_misc/qemu-aarch64
  if [[ ! -e $emulator ]]; then
    mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    # qemu-user-static's own registration line (its F flag opens the emulator now, so it runs
    # inside the chroot too).
    grep -v '^#' /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register
  fi
  echo "check: arm64 programs run through $(sed -n 's/^interpreter //p' $emulator)"
fi

base=$root/build-deb/minbase-$arch.tar
if [[ ! -f $base ]]; then
  echo "check: making a $suite minbase root for $arch from $mirror"
  tmp=$(mktemp -d "$root/build-deb/.minbase.XXXXXX")
  debootstrap --variant=minbase --arch="$arch" $suite "$tmp" "$mirror" >"$root/build-deb/debootstrap-$arch.log"
  tar -C "$tmp" -cf "$base.part" .
  rm -rf "$tmp"
  mv "$base.part" "$base"
fi

chroot_dir=""
leave() {
  [[ -n $chroot_dir ]] || return 0
  umount -R -l "$chroot_dir/dev" 2>/dev/null || true
  umount -l "$chroot_dir/proc" 2>/dev/null || true
  rm -rf "$chroot_dir"
  chroot_dir=""
}
trap leave EXIT
inside() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

check_package() {
  local p=$1 deb=${1}_${version}_${arch}.deb
  [[ -f $out/$deb ]] || { echo "check: $out/$deb is missing: scripts/package.sh $arch $p makes it" >&2; return 1; }
  chroot_dir=$(mktemp -d "$root/build-deb/.chroot.XXXXXX")
  chmod 755 "$chroot_dir"  # apt's download user reads the root's folders
  tar -C "$chroot_dir" -xf "$base"
  mount -t proc proc "$chroot_dir/proc"
  mount --rbind /dev "$chroot_dir/dev"
  cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
  cp "$out/$deb" "$chroot_dir/tmp/"
  echo "== $p ($arch) in a fresh $suite minbase chroot"
  inside apt-get update -qq
  echo "-- apt would add $(inside apt-get install -s --no-install-recommends "/tmp/$deb" | grep -c '^Inst ') packages without its Recommends"
  echo "-- apt install /tmp/$deb"
  # (Its maintainer scripts' complaints about services a chroot cannot start go to the log.)
  inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$deb" >"$out/check-$p.log" 2>&1
  grep -E 'newly installed|^Need to get|^After this operation' "$out/check-$p.log"
  echo "-- $p --help (first lines)"
  inside "$p" --help | head -4
  local home=/tmp/check-home
  if [[ $p == quillary-node ]]; then
    echo "-- quillary-node --output sim --port 0 for 3 s"
    inside env HOME=$home timeout -s INT 3 quillary-node --output sim --port 0 --no-mirror --no-ifs || true
    echo "-- the user unit"
    local unit=usr/lib/systemd/user/quillary-node.service
    ls -l "$chroot_dir/$unit" | sed "s#$chroot_dir##"
    # The unit's folder is on the user service manager's search path, and the unit verifies
    # against the installed program.
    XDG_RUNTIME_DIR=/tmp systemd-analyze --user unit-paths | grep -qx /usr/lib/systemd/user &&
      echo "/usr/lib/systemd/user is on systemctl --user's unit path"
    tests/nodeprog/verify-unit.sh "$chroot_dir/$unit" "$chroot_dir/usr/bin/quillary-node" README.md
  else
    echo "-- quillary on the offscreen platform, up to its phone remote's link"
    inside env HOME=$home QT_QPA_PLATFORM=offscreen quillary >"$chroot_dir/tmp/quillary.out" 2>&1 &
    local pid=$! i
    for ((i = 0; i < 120; i++)); do
      grep -q 'Phone remote:' "$chroot_dir/tmp/quillary.out" && break
      sleep 0.5
    done
    kill -TERM $pid 2>/dev/null || true
    wait $pid || true
    cat "$chroot_dir/tmp/quillary.out"
    grep -q 'Phone remote:' "$chroot_dir/tmp/quillary.out" || { echo "check: no phone remote link" >&2; return 1; }
  fi
  # The runs' own settings and support folders are the user's, not the package's.
  rm -rf "$chroot_dir$home" "$chroot_dir/tmp/quillary.out"
  echo "-- apt purge $p"
  inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$p" 2>>"$out/check-$p.log" |
    grep -E '^Purging|^Removing|newly installed|removed'
  echo "-- find / -name '*quillary*' after the purge (the copied .deb left out)"
  inside find / -xdev -name '*quillary*' -not -path "/tmp/$deb" -print
  echo "-- apt autoremove --purge (what came with it)"
  inside env DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -q 2>>"$out/check-$p.log" |
    grep -E 'newly installed'
  leave
}

status=0
for p in "${packages[@]}"; do check_package "$p" || status=1; leave; done
exit $status
