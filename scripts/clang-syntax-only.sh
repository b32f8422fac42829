#!/usr/bin/env bash
# A compiler launcher for scripts/clang-check.sh: runs the compile it is given with
# -fsyntax-only instead of making an object, and leaves an empty object file in its place so
# the build tool counts the step done. Dependency files (-MD -MF) are still written.
set -euo pipefail
args=()
out=
while (($#)); do
  case $1 in
    -o) out=$2; shift 2 ;;
    -c) shift ;;
    *) args+=("$1"); shift ;;
  esac
done
"${args[@]}" -fsyntax-only
if [[ -n $out ]]; then : >"$out"; fi
