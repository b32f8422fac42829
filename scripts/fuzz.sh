#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ and runs them on their corpora, one after another:
#   scripts/fuzz.sh                  # every target, 10 s each (a smoke run)
#   scripts/fuzz.sh NodeDatagram 120 # one target (tests/fuzz/NodeDatagramFuzz.cpp) for 120 s
#   scripts/fuzz.sh all 600          # every target, 600 s each
# New inputs libFuzzer finds go to build-fuzz/corpus/<Target>/ (the checked-in seeds in
# tests/fuzz/corpus/<Target>/ are only read); a crash, hang, leak or sanitizer report is written
# to build-fuzz/artifacts/<Target>/. Mend the reader and add the input to the checked-in corpus,
# so the suite's Fuzz.<Target>Corpus test replays it from then on. FUZZ_ARGS adds libFuzzer
# options (e.g. FUZZ_ARGS="-max_len=4096"). Ends non-zero when any target found something.
# Not part of ./test.sh, which replays the corpora with the normal g++ build.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-10}
if [[ $target =~ ^[0-9]+$ && $# -eq 1 ]]; then seconds=$target; target=all; fi
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "fuzz: seconds must be a positive whole number, not '$seconds'" >&2
  exit 2
fi

all_targets=()
for f in tests/fuzz/*Fuzz.cpp; do
  [[ -e $f ]] || continue
  name=$(basename "$f" Fuzz.cpp)
  all_targets+=("$name")
done
if [[ $target == all ]]; then
  targets=("${all_targets[@]}")
elif [[ -f tests/fuzz/${target}Fuzz.cpp ]]; then
  targets=("$target")
else
  echo "fuzz: no target '$target'; targets: ${all_targets[*]}" >&2
  exit 2
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets in tests/fuzz/" >&2
  exit 2
fi

scripts/deps.sh fuzz

BUILD_DIR=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLARY_FUZZ=ON -DQUILLARY_SANITIZE=address,undefined >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}Fuzz"); done
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target "${build_targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QUILLARY_AUDIO=sim

# Reads the figures of a finished run from its log: executions, executions per second and the
# coverage (edges "cov", features "ft") of the last status line.
# A run that stopped before its first status line has none: the figures then read "?".
stat_of() { sed -n "s/^stat::$1: *\([0-9]*\).*/\1/p" "$2" | tail -1 || true; }
coverage_of() { { grep -o 'cov: [0-9]* ft: [0-9]*' "$1" || true; } | tail -1; }

summary=()
failed=0
for t in "${targets[@]}"; do
  work="$BUILD_DIR/corpus/$t"
  artifacts="$BUILD_DIR/artifacts/$t"
  log="$BUILD_DIR/logs/$t.log"
  seeds="tests/fuzz/corpus/$t"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")" "$seeds"
  echo "fuzz: $t for ${seconds}s (log $log)"
  rc=0
  # shellcheck disable=SC2086
  "$BUILD_DIR/fuzz/${t}Fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} "$work" "$seeds" >"$log" 2>&1 || rc=$?
  execs=$(stat_of number_of_executed_units "$log")
  rate=$(stat_of average_exec_per_sec "$log")
  cov=$(coverage_of "$log")
  if ((rc == 0)); then
    result="nothing found"
  else
    result="FOUND (exit $rc): $(ls -1 "$artifacts" | tail -1)"
    failed=1
    tail -n 60 "$log" >&2
  fi
  summary+=("$(printf '%-24s %12s execs %8s exec/s  %-22s %s' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$result")")
done

echo
echo "fuzz summary (${seconds}s per target):"
printf '  %s\n' "${summary[@]}"
exit $failed
