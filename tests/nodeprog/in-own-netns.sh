#!/bin/sh
# Runs a command in a network namespace of its own, named "<prefix>-<pid>", with loopback up (so
# the whole of 127.0.0.0/8 is there for a test's many addresses), and removes it afterwards. As
# root with ip netns; otherwise in a user and network namespace (unshare -rn); where neither can
# be made, the command runs where it is.
prefix=$1
shift
name="$prefix-$$"
if [ "$(id -u)" = 0 ] && ip netns add "$name" 2>/dev/null; then
  ip -n "$name" link set lo up
  ip netns exec "$name" "$@"
  rc=$?
  ip netns del "$name"
  exit $rc
fi
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
