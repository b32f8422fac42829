#!/usr/bin/env bash
# Checks the node's systemd user unit with the service manager's own parser
# (systemd-analyze --user verify), run on a copy whose program is the built node, since the
# installed one need not exist here. Any line the check prints (an unknown key, a value it
# cannot parse, a missing program) fails the test, not only a failing status.
# The README's start line must name this unit, and the manual page its Documentation= names must
# be in MAN_DIR (a manual tree, MAN_DIR/man1/PAGE.1.gz, or the source folder, MAN_DIR/PAGE.1). The unit must not restart the node on what a later start cannot mend: the
# statuses the built node ends with for bad options and for a key file it cannot use, and the
# status of a refused hello (77), are named in its RestartPreventExitStatus=.
# A node built for another processor (a cross-built arm64 package) runs through the emulator:
# its libraries come from NODE_ROOT (the cross build's root), through qemu-user-static's
# qemu-aarch64-static, or binfmt_misc where the emulator is registered. Where neither is there,
# the statuses are read from the source (src/nodeprog/NodeExit.hpp) instead, and the check says so.
# Usage: [NODE_ROOT=DIR] verify-unit.sh UNIT NODE_EXE README MAN_DIR
set -euo pipefail
unit=$1
exe=$2
readme=$3
man_dir=$4
here=$(cd "$(dirname "$0")" && pwd)
start="systemctl --user enable --now $(basename "$unit" .service)"
grep -qF "\`$start\`" "$readme" || { echo "FAIL: $readme does not give the start line \"$start\""; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "FAIL: systemd-analyze is missing (Debian package systemd; scripts/deps.sh installs it)"
  exit 1
fi
# Every man: page the unit names is one the package installs.
for page in $(sed -n 's/^Documentation=//p' "$unit"); do
  [[ $page == man:* ]] || continue
  name=${page#man:}
  section=${name##*(}
  section=${section%)}
  name=${name%(*}
  compgen -G "$man_dir/man$section/$name.$section*" >/dev/null || [[ -f $man_dir/$name.$section ]] ||
    { echo "FAIL: the unit names $page, which is not in $man_dir"; exit 1; }
done
grep -q '^Documentation=.*man:' "$unit" || { echo "FAIL: $unit names no manual page (Documentation=man:...)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
grep -q '^ExecStart=quillary-node ' "$unit" || { echo "FAIL: $unit does not start quillary-node"; exit 1; }
sed "s#^ExecStart=quillary-node #ExecStart=$exe #" "$unit" >"$work/quillary-node.service"
status=0
# (The manual page is checked above, in the package's own folder: not through man's search path.)
out=$(cd "$work" && XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user --man=no verify ./quillary-node.service 2>&1) || status=$?
if ((status != 0)) || [[ -n $out ]]; then
  echo "FAIL: systemd-analyze verify (status $status):"
  echo "$out"
  exit 1
fi

# The ELF machine of the node (bytes 18-19: 62 x86-64, 183 AArch64) against this machine's.
machine=$(od -An -tu2 -j18 -N2 "$exe" | tr -d ' ')
case $(uname -m) in
  x86_64) native=62 ;;
  aarch64) native=183 ;;
  *) native=0 ;;
esac
run=("$exe")
if [[ $machine != "$native" ]]; then
  if [[ $machine == 183 ]] && command -v qemu-aarch64-static >/dev/null && [[ -n ${NODE_ROOT:-} ]]; then
    run=(env QEMU_LD_PREFIX="$NODE_ROOT" qemu-aarch64-static "$exe")
    echo "the node (arm64) runs through qemu-aarch64-static with the libraries of $NODE_ROOT"
  else
    run=()
    echo "the node is built for another processor and no emulator runs it here: its exit statuses" \
      "are read from src/nodeprog/NodeExit.hpp"
  fi
fi
status_of() { sed -n "s/^constexpr int $1 = \([0-9]*\);.*/\1/p" "$here/../../src/nodeprog/NodeExit.hpp"; }

prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$unit") "
if ((${#run[@]})); then
  printf 'not a key\n' >"$work/bad.key"
  chmod 600 "$work/bad.key"
  options=0
  "${run[@]}" --no-such-option >/dev/null 2>&1 || options=$?
  keyfile=0
  "${run[@]}" --port 0 --bind 127.0.0.1 --no-ifs --no-mirror --output sim --key "$work/bad.key" >/dev/null 2>&1 || keyfile=$?
else
  options=$(status_of kUsage)
  keyfile=$(status_of kConfig)
fi
for s in "$options" "$keyfile" 77; do
  if [[ -z $s || $s == 0 || $prevent != *" $s "* ]]; then
    echo "FAIL: the node ends with status $s (bad options $options, bad key file $keyfile, refused hello 77)," \
      "which RestartPreventExitStatus=$prevent does not name"
    exit 1
  fi
done
echo "the unit verifies"
