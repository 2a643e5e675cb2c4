#!/usr/bin/env bash
# Shows that no include runs upward between the folders of src/:
#   common, bledriver <- drivers <- emulator <- session <- ui <- fleet, tools <- app <- main.cpp
# (folders on one level include nothing of each other), and that the logic of
# fleet and tools includes none of their windows (*Dlg, *Form), so the logic
# libraries link without the window libraries. Exits 1 on a finding.
set -euo pipefail
cd "$(dirname "$0")/../src"
declare -A level=([common]=0 [bledriver]=0 [drivers]=1 [emulator]=2 [session]=3 [ui]=4
                  [fleet]=5 [tools]=5 [app]=6 [main.cpp]=7)
re='#[[:space:]]*include[[:space:]]*"([^/"]+)/([^"]+)"'
found=0 checked=0
while IFS= read -r hit; do
  file=${hit%%:*}
  [[ $hit =~ $re ]] || continue
  from=${file%%/*} to=${BASH_REMATCH[1]} header=${BASH_REMATCH[2]}
  checked=$((checked + 1))
  if [[ -z ${level[$from]+x} || -z ${level[$to]+x} ]]; then
    echo "$hit: a folder this check does not know; give it its level in scripts/check_layers.sh"
    found=1
  elif [[ $from != "$to" ]] && (( level[$to] >= level[$from] )); then
    echo "$hit: $from includes $to, which is not below it"
    found=1
  elif [[ $from =~ ^(fleet|tools)$ && ! $file =~ (Dlg|Form)\.(cpp|h)$ && $header =~ (Dlg|Form)\.h$ ]]; then
    echo "$hit: logic of $from includes a window"
    found=1
  fi
done < <(grep -Hn -E "$re" -- */*.cpp */*.h main.cpp)
if (( found )); then
  exit 1
fi
echo "layers: $checked project includes checked, none runs upward"
