#!/usr/bin/env bash
# Checks that the libraries the fuzz targets link, and the targets themselves, still compile
# with clang (scripts/fuzz.sh builds them with it; the normal build uses g++ only, so a
# GCC-only option or a construct clang rejects would otherwise go unseen until someone fuzzes).
# Configures the fuzz build in its own folder and runs every compile of those targets with
# -fsyntax-only (the launcher scripts/clang-syntax-only.sh leaves empty objects behind), so it
# costs a parse of each file, no code generation and no link.
#   scripts/clang-check.sh [build folder]    # default build-clang-check
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir=${1:-$root/build-clang-check}
if ! command -v clang++ >/dev/null; then
  echo "clang-check: clang++ is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUILLARY_FUZZ=ON -DQUILLARY_SANITIZE=address,undefined \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$root/scripts/clang-syntax-only.sh" \
  -DCMAKE_C_COMPILER_LAUNCHER="$root/scripts/clang-syntax-only.sh" >/dev/null
targets=()
for f in "$root"/tests/fuzz/*Fuzz.cpp; do
  name=$(basename "$f" .cpp)
  targets+=("tests/fuzz/CMakeFiles/$name.dir/$name.cpp.o")
  read -r -a links < <(sed -n '1s|^// fuzz-links:||p' "$f")
  targets+=("${links[@]}")
done
mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sort -u)
# A link that is an interface library is no target of its own (quillary_nodes stands for the
# nodes' folder libraries): the libraries named after it are built in its place.
known=$(ninja -C "$dir" -t targets all | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
expanded=()
for t in "${targets[@]}"; do
  if [[ $t == */* ]] || grep -qx "$t" <<<"$known"; then
    expanded+=("$t")
  else
    found=$(grep -x "${t}_[A-Za-z0-9]*" <<<"$known") || { echo "clang-check: $t is no target and names none" >&2; exit 1; }
    mapfile -t -O "${#expanded[@]}" expanded <<<"$found"
  fi
done
targets=("${expanded[@]}")
cmake --build "$dir" -j"${JOBS:-$(nproc)}" --target "${targets[@]}"
