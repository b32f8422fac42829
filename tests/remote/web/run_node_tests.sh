#!/usr/bin/env bash
# Runs the web pages' node tests: run_node_tests.sh <test.mjs>...
# Needs node 20 or later on the PATH; the browser tests also need the node modules that
# scripts/deps.sh installs from package-lock.json into a cache folder named by the lock's digest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if ((major < 20)); then
  echo "The web page tests need node 20 or later on the PATH (found: $(node --version 2>/dev/null || echo none))." >&2
  exit 1
fi
lock_digest=$(sha256sum "$here/package-lock.json" | cut -c1-16)
export QUILLARY_WEB_MODULES=${QUILLARY_WEB_MODULES:-${XDG_CACHE_HOME:-$HOME/.cache}/quillary/web-tests/$lock_digest/node_modules}
export TZ=UTC
files=()
for f in "$@"; do files+=("$here/$f"); done
exec node --test --test-reporter=spec "${files[@]}"
