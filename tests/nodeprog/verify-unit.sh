#!/usr/bin/env bash
# Checks the node's systemd user unit with the service manager's own parser
# (systemd-analyze --user verify), run on a copy whose program is the built node, since the
# installed one need not exist here. Any line the check prints (an unknown key, a value it
# cannot parse, a missing program) fails the test, not only a failing status.
# The README's start line must name this unit. The unit must not restart the node on what a
# later start cannot mend: the statuses the built node ends with for bad options and for a key
# file it cannot use, and the status of a refused hello (77), are named in its
# RestartPreventExitStatus=.
# Usage: verify-unit.sh UNIT NODE_EXE README
set -euo pipefail
unit=$1
exe=$2
readme=$3
start="systemctl --user enable --now $(basename "$unit" .service)"
grep -qF "\`$start\`" "$readme" || { echo "FAIL: $readme does not give the start line \"$start\""; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "FAIL: systemd-analyze is missing (Debian package systemd; scripts/deps.sh installs it)"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
grep -q '^ExecStart=quillary-node ' "$unit" || { echo "FAIL: $unit does not start quillary-node"; exit 1; }
sed "s#^ExecStart=quillary-node #ExecStart=$exe #" "$unit" >"$work/quillary-node.service"
status=0
out=$(cd "$work" && XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify ./quillary-node.service 2>&1) || status=$?
if ((status != 0)) || [[ -n $out ]]; then
  echo "FAIL: systemd-analyze verify (status $status):"
  echo "$out"
  exit 1
fi
prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$unit") "
printf 'not a key\n' >"$work/bad.key"
chmod 600 "$work/bad.key"
options=0
"$exe" --no-such-option >/dev/null 2>&1 || options=$?
keyfile=0
"$exe" --port 0 --bind 127.0.0.1 --no-ifs --no-mirror --output sim --key "$work/bad.key" >/dev/null 2>&1 || keyfile=$?
for s in "$options" "$keyfile" 77; do
  if [[ $s == 0 || $prevent != *" $s "* ]]; then
    echo "FAIL: the node ends with status $s (bad options $options, bad key file $keyfile, refused hello 77)," \
      "which RestartPreventExitStatus=$prevent does not name"
    exit 1
  fi
done
echo "the unit verifies"
