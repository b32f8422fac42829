#!/usr/bin/env bash
# Checks that the words the tree has retired (the other platform's names for the tap's bundle
# layout and for the audio interface; one extended regular expression a line in
# retired-words.txt) are used nowhere in the program, its tests, packaging, tools or scripts.
#   retired-words.sh SOURCE_DIR
set -uo pipefail
src=${1:?source folder}
list="$src/tests/tree/retired-words.txt"
status=0
while IFS= read -r word; do
  [[ -z $word || $word == \#* ]] && continue
  found=$(cd "$src" && grep -rInE --exclude=retired-words.txt -e "$word" src tests packaging tools scripts)
  [[ -z $found ]] || { echo "FAIL: the retired word $word is used:"; echo "$found"; status=1; }
done <"$list"
((status == 0)) && echo "no retired word is used"
exit $status
