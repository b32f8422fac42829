#!/usr/bin/env bash
# The adversary's long run (run by hand; ./test.sh never runs it): an hour of moves on a seed from
# the clock against the build's quillary and quillary-node, every finding shrunk (at most an hour
# more) and printed with the command that replays it.
#   bench/adversary/hour.sh [--seconds S] [--seed N] [--nodes 3] [--quillary PATH --node PATH] ...
# Later arguments win over the defaults; see quillary_adversary's usage (or the README's
# "The adversary"). Its exit status: 0 when nothing broke, 1 when something did.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUILLARY_BUILD_DIR:-$root/build}
if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "adversary: no build in $build (run ./test.sh or scripts/build.sh quillary_adversary first)" >&2
  exit 2
fi
cmake --build "$build" -j3 --target quillary_adversary >/dev/null || exit 2
echo "adversary: load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
exec "$build/tests/adversary/quillary_adversary" --seed "$(date +%s)" --seconds 3600 --shrink-minutes 60 "$@"
