#!/usr/bin/env bash
# Writes the UPDATER_TEST fixtures into <dir>: the archive "Quillary-0.3.zip" (the bytes "abc"),
# the good manifest "mac.json" and "sha.json", whose digest is wrong.
set -euo pipefail
dir=${1:?folder}
rm -rf "$dir"
mkdir -p "$dir"
abc=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
printf 'abc' >"$dir/Quillary-0.3.zip"
printf '{"versionCode":3,"versionName":"0.3","url":"Quillary-0.3.zip","bytes":3,"sha256":"%s","notes":"Calmer sync."}' \
  "$abc" >"$dir/mac.json"
printf '{"versionCode":3,"versionName":"0.3","url":"Quillary-0.3.zip","sha256":"%064d"}' 0 >"$dir/sha.json"
