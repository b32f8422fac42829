#!/usr/bin/env bash
# The install test of the Debian packages (scripts/package.sh --check [ARCH] [PACKAGE] runs it, as
# root, after scripts/package.sh made the packages): each package is installed with apt into a
# fresh Debian bookworm minbase chroot (debootstrap, from the mirror this machine's apt uses),
# run there, and purged; then nothing named after it may be left.
#   the node: --help, a short run on the simulated output, its user unit where systemctl --user
#     finds it and verified by systemd-analyze; then its life as a user service under a real
#     systemd user manager (service_life below): a first install that starts nothing, the
#     unit's retries without PipeWire, an options file with a spaced name, an upgrade from an
#     older version that restarts it, a removal that stops it;
#   the program: --help and a start on the offscreen platform up to its phone remote's link, and
#     its system-audio tap, a file of the package that goes with it on removal.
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
cgroup=""
leave() {
  [[ -n $chroot_dir ]] || return 0
  if [[ -n $cgroup && -d $cgroup ]]; then
    # The user manager and whatever it still runs.
    echo 1 >"$cgroup/cgroup.kill" 2>/dev/null || true
    for _ in $(seq 50); do grep -q 'populated 0' "$cgroup/cgroup.events" 2>/dev/null && break; sleep 0.1; done
    find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  fi
  cgroup=""
  umount -R -l "$chroot_dir/sys" 2>/dev/null || true
  umount -R -l "$chroot_dir/dev" 2>/dev/null || true
  umount -l "$chroot_dir/proc" 2>/dev/null || true
  rm -rf "$chroot_dir"
  chroot_dir=""
}
trap leave EXIT
# (/usr/local/sbin first: the system manager's stand-in, when there is one, is found there.)
inside() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
# (apt gives dpkg's maintainer scripts a PATH of its own: the stand-in's folder is put first there too.)
apt_in() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Path=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# Polls a state until it holds, for up to two minutes (a loaded machine, an emulated chroot).
wait_for() {
  local what=$1 end=$((SECONDS + 120))
  shift
  while ((SECONDS < end)); do "$@" >/dev/null && return 0; sleep 0.2; done
  echo "check: $what did not happen within 2 minutes" >&2
  return 1
}

# A user "check" with a real systemd user manager in the chroot (in a cgroup of its own, which the
# manager needs to write), as at a login: it starts what the user's default.target wants (the
# PipeWire the packages bring, once they are in). The chroot has no system manager: a stand-in
# systemctl in /usr/local/sbin answers what deb-systemd-invoke asks it (which user managers run)
# and hands each "--user --machine UID@" call to that user's own manager, so the maintainer
# scripts do what they do on a booted Debian. Returns 2 where no cgroup2 hierarchy lets a user
# manager run.
uid="" gid="" home=/home/check
start_user_manager() {
  local cg_root=/sys/fs/cgroup
  [[ -d $cg_root/unified ]] && cg_root=$cg_root/unified
  if [[ $(stat -fc %T "$cg_root") != cgroup2fs ]]; then
    echo "check: no cgroup2 hierarchy here for a user manager: the service checks are left out"
    return 2
  fi
  [[ -n $chroot_dir && -d $chroot_dir/usr ]] || { echo "check: no chroot" >&2; return 1; }
  inside useradd -m -s /bin/sh check
  uid=$(inside id -u check)
  gid=$(inside id -g check)
  [[ -n $uid && -n $gid ]] || { echo "check: no user check in the chroot" >&2; return 1; }
  mkdir -p "$chroot_dir/run/systemd/system" "$chroot_dir/run/user/$uid"
  chown "$uid:$gid" "$chroot_dir/run/user/$uid"
  chmod 700 "$chroot_dir/run/user/$uid"
  mountpoint -q "$chroot_dir/sys" || mount --rbind /sys "$chroot_dir/sys"
  cgroup=$cg_root/quillary-check.$$
  mkdir "$cgroup"
  chown -R "$uid:$gid" "$cgroup"
  mkdir -p "$chroot_dir/usr/local/sbin"
  sed "s/@UID@/$uid/g; s/@GID@/$gid/g" >"$chroot_dir/usr/local/sbin/systemctl" <<'STANDIN'
#!/bin/bash
# The system manager's stand-in (scripts/package-check.sh): one user manager runs, user @UID@'s.
args=() machine=""
while (($#)); do
  case $1 in
    --machine) machine=$2; shift 2 ;;
    --machine=*) machine=${1#--machine=}; shift ;;
    --user) shift ;;
    *) args+=("$1"); shift ;;
  esac
done
if [[ " ${args[*]} " == *" list-units "* ]]; then echo "user@@UID@.service loaded active running User Manager for UID @UID@"; exit 0; fi
[[ -z $machine ]] && exec /usr/bin/systemctl "${args[@]}"
exec chroot --userspec="${machine%@*}:@GID@" / /usr/bin/env XDG_RUNTIME_DIR="/run/user/${machine%@*}" /usr/bin/systemctl --user "${args[@]}"
STANDIN
  chmod 755 "$chroot_dir/usr/local/sbin/systemctl"
  (
    echo "$BASHPID" >"$cgroup/cgroup.procs"
    exec chroot --userspec="$uid:$gid" "$chroot_dir" /usr/bin/env -i HOME=$home USER=check LOGNAME=check \
      XDG_RUNTIME_DIR=/run/user/$uid PATH=/usr/bin:/bin /lib/systemd/systemd --user
  ) >"$out/check-user-manager.log" 2>&1 &
  disown  # (it ends by the cgroup's kill, which is no news)
  manager_up() { [[ $(as_user systemctl --user is-system-running 2>/dev/null) =~ running|degraded ]]; }
  wait_for "the user manager's start" manager_up
}
as_user() {
  chroot --userspec="$uid:$gid" "$chroot_dir" /usr/bin/env -i HOME=$home USER=check XDG_RUNTIME_DIR=/run/user/$uid \
    PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}
# The user, the manager and the stand-in go; the rest of the check sees a plain chroot again.
stop_user_manager() {
  as_user systemctl --user exit 2>/dev/null || true
  echo 1 >"$cgroup/cgroup.kill" 2>/dev/null || true
  # (The manager's services sit in cgroups below its own: the whole tree must be empty before the
  # user can go.)
  for _ in $(seq 100); do grep -q 'populated 0' "$cgroup/cgroup.events" 2>/dev/null && break; sleep 0.1; done
  local said
  # (-f: a process the kill left as a zombie, which this machine's init may never reap, still
  # counts as the user's.)
  said=$(inside userdel -r -f check 2>&1) || echo "check: userdel -r -f check: $said" >&2
  rm -rf "$chroot_dir/usr/local/sbin/systemctl" "$chroot_dir/run/systemd/system" "$chroot_dir/run/user/$uid"
}

# The node's life as a user service under the user manager. The older version is the same
# package with a lower version (its program is replaced on upgrade, so a node left running shows
# a deleted program).
service_life() {
  local new=$1 older=$2 status=0
  start_user_manager || status=$?
  ((status == 2)) && return 0
  ((status == 0)) || return 1
  show() { as_user systemctl --user show -p "$1" --value quillary-node; }
  # The node's program file, " (deleted)" when an upgrade replaced it under the running node.
  # (Under emulation the process is the emulator: the program is the file it maps.)
  program_of() {
    local exe
    exe=$(readlink "/proc/$1/exe")
    if [[ $exe == *qemu-* ]]; then grep -m1 -o '/[^ ]*/quillary-node.*$' "/proc/$1/maps"; else echo "$exe"; fi
  }
  node_pid() {
    local p
    p=$(show MainPID)
    [[ $p != 0 && $(show SubState) == running ]] && echo "$p"
  }

  echo "-- apt install of $older (a first install, a user manager running): nothing enabled or started"
  apt_in install "/tmp/$older" >>"$out/check-quillary-node.log" 2>&1
  local enabled active
  enabled=$(as_user systemctl --user is-enabled quillary-node || true)
  active=$(as_user systemctl --user is-active quillary-node || true)
  echo "quillary-node.service: $enabled, $active"
  [[ $enabled == disabled && $active == inactive ]] || { echo "check: a first install enabled or started the node" >&2; return 1; }

  echo "-- systemctl --user enable --now quillary-node, without PipeWire and without an options file"
  as_user systemctl --user enable --now quillary-node 2>&1
  waiting_restart() { [[ $(show SubState) == auto-restart ]]; }
  wait_for "the node's end without PipeWire" waiting_restart || return 1
  echo "it ended with status $(show ExecMainStatus) and waits $(show RestartUSec) to start again"
  [[ $(show ExecMainStatus) == 1 && $(show RestartUSec) == 10s ]] || { echo "check: not status 1 and a 10 s retry" >&2; return 1; }
  restarted() { (($(show NRestarts) >= 1)); }
  wait_for "the node's restart" restarted || return 1
  echo "started again: NRestarts=$(show NRestarts)"

  echo "-- an options file with a spaced name: --name \"Living Room\""
  printf '%s\n' 'QUILLARY_NODE_OPTIONS=--output sim --port 0 --bind 127.0.0.1 --no-ifs --no-mirror --name "Living Room"' \
    >"$chroot_dir$home/.config/quillary-node/node.env"
  chown "$uid:$gid" "$chroot_dir$home/.config/quillary-node/node.env"
  as_user systemctl --user restart quillary-node
  local old_pid new_pid
  wait_for "the node's start with its options" node_pid || return 1
  old_pid=$(node_pid)
  tr '\0' '\n' <"/proc/$old_pid/cmdline" | grep -qx 'Living Room' ||
    { echo "check: the node's arguments: $(tr '\0' ' ' <"/proc/$old_pid/cmdline")" >&2; return 1; }
  echo "the node runs (process $old_pid) with the argument \"Living Room\""

  echo "-- apt install of $new over the running node"
  apt_in install "/tmp/$new" >>"$out/check-quillary-node.log" 2>&1
  replaced() { new_pid=$(node_pid) && [[ $new_pid != "$old_pid" ]]; }
  wait_for "the node's restart on upgrade" replaced || return 1
  new_pid=$(node_pid)
  [[ ! -e /proc/$old_pid && $(program_of "$new_pid") != *deleted* ]] ||
    { echo "check: the old node still runs ($old_pid), or the new one runs a deleted program" >&2; return 1; }
  echo "process $old_pid is gone; process $new_pid runs $(program_of "$new_pid" | sed "s#^$chroot_dir##")"

  echo "-- apt remove quillary-node"
  apt_in remove quillary-node >>"$out/check-quillary-node.log" 2>&1
  stopped() { [[ ! -e /proc/$new_pid ]]; }
  wait_for "the node's stop on removal" stopped || return 1
  echo "process $new_pid is gone; the unit is $(as_user systemctl --user is-active quillary-node || true)"

  stop_user_manager
}

# The program's life with its system-audio tap. The tap's files are the package's, in the places
# Debian's PipeWire and the program read them from: the user's PipeWire, started by the user's
# manager as at a login, declares the tap from the packaged fragment; the program finds the tap,
# its fragment and its resources in the package's layout and plans no install of its own (no
# pkexec); apt remove takes the files away and restarts the user's PipeWire without the tap.
# Without a user manager (no cgroup2), the same runs as root without PipeWire.
tap_life() {
  local fragment=/usr/share/pipewire/pipewire.conf.d/50-quillary-tap.conf
  local status=0 run=(inside env HOME=/tmp/check-home)
  echo "-- the system-audio tap: a file of the package, where Debian's PipeWire reads packaged fragments"
  inside dpkg -S "$fragment" || return 1
  local layout
  layout=$(inside dpkg -L quillary | grep -E '\.driver(/|$)|/Contents(/|$)|Info\.plist' || true)
  [[ -z $layout ]] || { echo "check: the package holds another platform's layout: $layout" >&2; return 1; }
  local stray
  stray=$(inside find /etc/pipewire /usr/local/lib -name '*uillary*' 2>/dev/null || true)
  [[ -z $stray ]] || { echo "check: the install wrote the tap outside the package: $stray" >&2; return 1; }
  start_user_manager || status=$?
  ((status == 0 || status == 2)) || return 1
  local managed=$((status == 0))
  tap_declared() { as_user pw-cli info QuillaryTap_UID 2>/dev/null | grep -q 'quillary.tap = "true"'; }
  if ((managed)); then
    run=(as_user)
    echo "-- the user's PipeWire (started by the user manager) declares the packaged tap"
    wait_for "the tap in the user's PipeWire" tap_declared || { tail -20 "$out/check-user-manager.log" >&2; return 1; }
    local daemon
    daemon=$(as_user systemctl --user show -p MainPID --value pipewire.service)
    echo "pipewire.service runs (process $daemon) and lists QuillaryTap_UID: $(as_user pw-cli info QuillaryTap_UID |
      grep -o 'node.description = "[^"]*"')"
  fi

  echo "-- quillary on the offscreen platform, up to its phone remote's link"
  "${run[@]}" QT_QPA_PLATFORM=offscreen QUILLARY_REMOTE_PORT=0 quillary >"$chroot_dir/tmp/quillary.out" 2>&1 &
  local pid=$! i
  for ((i = 0; i < 240; i++)); do
    grep -q 'Phone remote:' "$chroot_dir/tmp/quillary.out" && break
    sleep 0.5
  done
  # ($pid is the subshell that runs the chroot; the program is its child, by exec.)
  pkill -TERM -P $pid 2>/dev/null || true
  wait $pid || true
  cat "$chroot_dir/tmp/quillary.out"
  grep -q 'Phone remote:' "$chroot_dir/tmp/quillary.out" || { echo "check: no phone remote link" >&2; return 1; }

  echo "-- TAP_PLAN=1 quillary: the tap and fragment the packaged program finds, and its plan"
  local plan
  plan=$("${run[@]}" TAP_PLAN=1 quillary 2>&1 || true)
  echo "$plan"
  grep -q "bundled=$fragment " <<<"$plan" || { echo "check: the program does not find its tap at $fragment" >&2; return 1; }
  grep -q 'primary=- ' <<<"$plan" || { echo "check: the program plans to install the tap itself" >&2; return 1; }
  if ((managed)); then
    grep -q 'plan: done=true' <<<"$plan" || { echo "check: the program does not see the packaged tap as installed" >&2; return 1; }
  fi
  echo "-- FACE_SMOKE=1 quillary: the face's assets in the package's resources"
  local face
  face=$("${run[@]}" FACE_SMOKE=1 TWK_REMOTE_PORT=0 quillary 2>&1 | grep -m1 '^FACE_SMOKE: :' || true)
  echo "$face"
  grep -q ' assets /usr/share/quillary/face-assets ' <<<"$face" ||
    { echo "check: the program does not find its resources in /usr/share/quillary" >&2; return 1; }

  echo "-- apt remove quillary: the tap goes with the program"
  apt_in remove quillary 2>>"$out/check-quillary.log" | grep -E '^Removing'
  local f
  [[ ! -e $chroot_dir$fragment ]] || { echo "check: $fragment outlived apt remove" >&2; return 1; }
  echo "apt remove took $fragment away"
  if ((managed)); then
    # (A PipeWire that was not restarted would still list the tap: its fragment is read at start.)
    tap_gone() {
      [[ $(as_user systemctl --user show -p MainPID --value pipewire.service) != "$daemon" ]] && ! tap_declared &&
        as_user pw-cli info 0 >/dev/null 2>&1
    }
    wait_for "the user's PipeWire without the tap" tap_gone || return 1
    echo "pipewire.service runs again (process $(as_user systemctl --user show -p MainPID --value pipewire.service)," \
      "was $daemon) and lists no QuillaryTap_UID"
    stop_user_manager
  fi
}

check_package() {
  local p=$1 deb=${1}_${version}_${arch}.deb
  [[ -f $out/$deb ]] || { echo "check: $out/$deb is missing: scripts/package.sh $arch $p makes it" >&2; return 1; }
  chroot_dir=$(mktemp -d "$root/build-deb/.chroot.XXXXXX")
  tar -C "$chroot_dir" -xf "$base"
  chmod 755 "$chroot_dir"  # apt's download user and the check's user read the root's folders
  mount -t proc proc "$chroot_dir/proc"
  mount --rbind /dev "$chroot_dir/dev"
  cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
  cp "$out/$deb" "$chroot_dir/tmp/"
  echo "== $p ($arch) in a fresh $suite minbase chroot"
  inside apt-get update -qq
  echo "-- apt would add $(inside apt-get install -s "/tmp/$deb" | grep -c '^Inst ') packages," \
    "$(inside apt-get install -s --no-install-recommends "/tmp/$deb" | grep -c '^Inst ') without its Recommends"
  : >"$out/check-$p.log"
  if [[ $p == quillary-node ]]; then
    # An older version first, and its dependencies with systemd (the user manager) before the
    # service checks: the chroot pretends to run systemd only once they are in.
    local older=${p}_${version}~older_${arch}.deb tmp
    tmp=$(mktemp -d)
    dpkg-deb -R "$out/$deb" "$tmp/p"
    sed -i "s/^Version: .*/Version: $version~older/" "$tmp/p/DEBIAN/control"
    dpkg-deb -b "$tmp/p" "$chroot_dir/tmp/$older" >/dev/null
    rm -rf "$tmp"
    echo "-- apt install systemd /tmp/$older, then apt remove quillary-node (its dependencies stay)"
    apt_in install --no-install-recommends systemd "/tmp/$older" >"$out/check-$p.older.log" 2>&1
    grep -E 'newly installed|^Need to get|^After this operation' "$out/check-$p.older.log"
    cat "$out/check-$p.older.log" >>"$out/check-$p.log"
    rm "$out/check-$p.older.log"
    apt_in remove quillary-node >>"$out/check-$p.log" 2>&1
    service_life "$deb" "$older" || return 1
  fi
  if [[ $p == quillary ]]; then
    echo "-- apt install systemd (the user manager that starts each user's PipeWire)"
    apt_in install --no-install-recommends systemd >>"$out/check-$p.log" 2>&1
  fi
  echo "-- apt install /tmp/$deb"
  # (Its maintainer scripts' complaints about services a chroot cannot start go to the log.)
  apt_in install "/tmp/$deb" >"$out/check-$p.new.log" 2>&1
  grep -E 'newly installed|^Need to get|^After this operation' "$out/check-$p.new.log"
  cat "$out/check-$p.new.log" >>"$out/check-$p.log"
  rm "$out/check-$p.new.log"
  echo "-- $p --help (first lines)"
  inside "$p" --help | head -4
  local run_home=/tmp/check-home
  if [[ $p == quillary-node ]]; then
    echo "-- quillary-node --output sim --port 0 for 3 s"
    inside env HOME=$run_home timeout -s INT 3 quillary-node --output sim --port 0 --no-mirror --no-ifs || true
    echo "-- the user unit"
    local unit=usr/lib/systemd/user/quillary-node.service
    ls -l "$chroot_dir/$unit" | sed "s#$chroot_dir##"
    # The unit's folder is on the user service manager's search path, and the unit verifies
    # against the installed program.
    XDG_RUNTIME_DIR=/tmp systemd-analyze --user unit-paths | grep -qx /usr/lib/systemd/user &&
      echo "/usr/lib/systemd/user is on systemctl --user's unit path"
    NODE_ROOT=$chroot_dir tests/nodeprog/verify-unit.sh "$chroot_dir/$unit" "$chroot_dir/usr/bin/quillary-node" \
      README.md "$chroot_dir/usr/share/man" || return 1
  else
    tap_life || return 1
  fi
  # The runs' own settings and support folders are the user's, not the package's.
  rm -rf "$chroot_dir$run_home" "$chroot_dir/tmp/quillary.out"
  echo "-- apt purge $p"
  inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$p" 2>>"$out/check-$p.log" |
    grep -E '^Purging|^Removing|newly installed|removed'
  echo "-- find / -name '*quillary*' after the purge (the copied packages left out)"
  local left
  left=$(inside find / -xdev -name '*quillary*' -not -path "/tmp/*.deb" -print)
  [[ -z $left ]] || { echo "check: the purge left $left" >&2; return 1; }
  echo "(nothing)"
  echo "-- apt autoremove --purge (what came with it)"
  inside env DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -q 2>>"$out/check-$p.log" |
    grep -E 'newly installed'
  leave
}

status=0
for p in "${packages[@]}"; do check_package "$p" || status=1; leave; done
exit $status
