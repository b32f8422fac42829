#!/usr/bin/env bash
# Starts the quillary executable as a crash-test child (CRASH_TEST=<value>) with a fresh
# CRASH_TEST_DIR, private settings and support folders and core dumps off, then checks how it
# ended and what it wrote. Usage: crash_test.sh <quillary> segv|abort|exception|empty
set -uo pipefail
exe=$1 kind=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data HOME=$scratch/home
export CRASH_TEST_DIR=$scratch/crashdir
mkdir -p "$HOME"
ulimit -c 0
fail() { echo "FAIL: $*"; exit 1; }

case $kind in
  segv) value=segv slug=segv status=139 ;;
  abort) value=abort slug=abrt status=134 ;;
  exception) value=x slug=exception status=134 ;;
  empty) value= ;;
  *) fail "unknown kind $kind" ;;
esac

if [[ $kind == empty ]]; then
  # No crash: the normal start follows. Should it keep running, end it after a while.
  CRASH_TEST= "$exe" >"$scratch/out.txt" 2>"$scratch/err.txt" &
  pid=$!
  for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  cat "$scratch/out.txt"
  [[ -d $CRASH_TEST_DIR/crashes ]] && [[ -n $(ls -A "$CRASH_TEST_DIR/crashes") ]] && fail "a report was written"
  echo "no report written"
  exit 0
fi

CRASH_TEST=$value "$exe" >"$scratch/out.txt" 2>"$scratch/err.txt"
got=$?
cat "$scratch/out.txt"; sed 's/^/stderr: /' "$scratch/err.txt"
((got == status)) || fail "exit status $got, expected $status"

shopt -s nullglob
reports=("$CRASH_TEST_DIR"/crashes/crash-*.txt)
((${#reports[@]} == 1)) || fail "expected one report, found ${#reports[@]}: ${reports[*]}"
name=$(basename "${reports[0]}")
[[ $name =~ ^crash-[0-9]{10}-$slug\.txt$ ]] || fail "report name $name"
report=${reports[0]}
echo "--- $name"; head -n 12 "$report"

last=$(tail -n 1 "$CRASH_TEST_DIR/lifecycle.log")
case $kind in
  segv | abort)
    grep -q "CRASH_TEST child launched (mode $value)" "$report" || fail "the report's tail lacks the launch line"
    upper=$([[ $kind == segv ]] && echo SIGSEGV || echo SIGABRT)
    grep -q "^Kind: $upper (signal " "$report" || fail "kind line"
    [[ $last =~ \ \+0000\ crash:\ $upper,\ report\ $name$ ]] || fail "last lifecycle line: $last"
    ;;
  exception)
    grep -qx "Kind: uncaught exception CrashTestException" "$report" || fail "kind line"
    grep -qx "Detail: CRASH_TEST raised on purpose" "$report" || fail "detail line"
    [[ $last =~ \ \+0000\ crash:\ uncaught\ exception\ CrashTestException,\ report\ $name$ ]] ||
      fail "last lifecycle line: $last"
    ;;
esac
echo "crash test $kind ok"
