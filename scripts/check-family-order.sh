#!/usr/bin/env bash
# Keeps the family order inside the large folders: a family may include its own headers and those
# of the families on lower levels, never a family on its own level or above. The levels are
# written below, lowest first, "|" between levels; files directly in an area's root and folders
# missing from the order fail too, so a new family is placed here when it is made.
# Usage: scripts/check-family-order.sh [source root]   (exit status 1 and one line per fault)
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

declare -A ORDER=(
  [evaluation]="common metrics | corpus | layout scene | rendereval sector separation | diffuse"
  [ui]="bridge | paint | kit | chrome listen tune engineer"
  [diagnostics]="common | rendercore measurement nodeloop arrange | harness | harness/app harness/nodes harness/audio reports | table"
)
# Files that sit in a family's folder but stand above it: the harness's check table lists every
# check beside the check contract it shares a folder with.
declare -A FILE_FAMILY=(
  [src/diagnostics/harness/HarnessCheckTable.cpp]=table
)

faults=0
fault() { echo "family order: $*"; faults=$((faults + 1)); }
# dirname's answer in $dir. The loops below start no process per file or per include: on a
# loaded two-core runner the thousands of them took minutes.
dir_of() { if [[ $1 == */* ]]; then dir=${1%/*}; else dir=.; fi; }

for area in "${!ORDER[@]}"; do
  declare -A level=()
  n=0
  for word in ${ORDER[$area]}; do
    if [[ $word == "|" ]]; then n=$((n + 1)); else level[$word]=$n; fi
  done
  # Each file's includes of its own area, one per line, read in one pass.
  declare -A includes=()
  while IFS= read -r line; do
    target=${line#*:\#include \"}
    includes[${line%%:*}]+=${target%\"}$'\n'
  done < <(find "src/$area" -name '*.[ch]pp' -print0 | xargs -0 grep -HoE "^#include \"$area/[^\"]*\.hpp\"" || true)
  while IFS= read -r file; do
    rel=${file#src/$area/}
    dir_of "$rel"
    own=$dir
    family=${FILE_FAMILY[$file]:-$own}
    if [[ $family == . ]]; then
      fault "$file lies in no family folder"
      continue
    fi
    if [[ -z ${level[$family]+x} ]]; then
      fault "$file: the family \"$family\" has no place in the order of $area"
      continue
    fi
    while IFS= read -r target; do
      [[ -z $target ]] && continue
      dir_of "${target#$area/}"
      tfamily=$dir
      [[ $tfamily == "$own" ]] && [[ -z ${FILE_FAMILY[$file]+x} ]] && continue
      [[ $tfamily == "$family" ]] && continue
      if [[ -z ${level[$tfamily]+x} ]]; then
        fault "$file includes $target, whose family \"$tfamily\" has no place in the order"
      elif ((level[$tfamily] >= level[$family])); then
        fault "$file ($family) includes $target ($tfamily), which is not below it"
      fi
    done <<<"${includes[$file]-}"
  done < <(find "src/$area" -name '*.[ch]pp' | sort)
  unset level includes
done

# The two tiers of the platform and of the nodes (QUILLARY_PLATFORM_CORE/_DESKTOP and
# QUILLARY_NODES_CORE/_DESKTOP in CMakeLists.txt, "." the files directly in the folder): every
# subfolder lies in one tier, and the node program's layers (model, render, the core tiers,
# nodeprog) include nothing of a desktop tier, so the node build needs no desktop library.
tier_list() { sed -n "s/^set(QUILLARY_$1 \(.*\))\$/\1/p" CMakeLists.txt; }
desktop_headers=()
for area in platform nodes; do
  upper=${area^^}
  core=$(tier_list "${upper}_CORE")
  desktop=$(tier_list "${upper}_DESKTOP")
  [[ -n $core && -n $desktop ]] || fault "CMakeLists.txt names no tiers QUILLARY_${upper}_CORE/_DESKTOP"
  while IFS= read -r dir; do
    sub=${dir#src/$area/}
    # The allocation interposer is a target of its own, linked into every program.
    [[ $area == platform && $sub == interpose ]] && continue
    if [[ " $core " != *" $sub "* && " $desktop " != *" $sub "* ]]; then
      fault "src/$area/$sub lies in neither tier of $area (CMakeLists.txt)"
    fi
  done < <(find "src/$area" -mindepth 1 -maxdepth 1 -type d | sort)
  for sub in $desktop; do desktop_headers+=("$area/$sub/"); done
done
node_layers=(src/model src/render src/nodeprog)
for area in platform nodes; do
  for sub in $(tier_list "${area^^}_CORE"); do
    if [[ $sub != . ]]; then
      node_layers+=("src/$area/$sub")
      continue
    fi
    for file in "src/$area"/*.[ch]pp; do
      [[ -e $file ]] && node_layers+=("$file")
    done
  done
done
desktop_pattern=$(printf '|%s' "${desktop_headers[@]}")
while IFS= read -r line; do
  fault "${line%%:*} includes ${line#*:}, of the desktop tier: the node build has no such library"
done < <(grep -rHoE "^#include \"(${desktop_pattern#|})[^\"]*" "${node_layers[@]}" | sed 's/:#include "/:/' | sort)

if ((faults)); then
  echo "family order: $faults fault(s); the order is written at the top of scripts/check-family-order.sh"
  exit 1
fi
echo "family order: every include runs downward, and the node's layers include no desktop tier"
