#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for
# the given number of seconds (default 15), all at once. A crash fails.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B build-fuzz "${gen[@]}" -DZT_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
if ! cmake --build build-fuzz --parallel "$(nproc)" --target fuzz_all >build-fuzz/build.log 2>&1; then
  grep -E 'error|Error' -A3 build-fuzz/build.log | head -40
  echo "fuzz: the fuzz targets did not build"
  exit 1
fi
export QT_QPA_PLATFORM=offscreen
export ZAVOTERMINAL_CONFIG_DIR=${ZAVOTERMINAL_CONFIG_DIR:-$(mktemp -d)}
pids=(); names=()
logdir=$(mktemp -d)
for f in build-fuzz/fuzz/fuzz_*; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  n=$(basename "$f")
  corpus=fuzz/corpus/${n#fuzz_}; corpus=${corpus%_fuzz}
  mkdir -p "$logdir/$n"
  args=(-max_total_time="$secs" -rss_limit_mb=2048 -artifact_prefix="$logdir/$n/")
  if [ -d "$corpus" ]; then
    "$f" "${args[@]}" "$logdir/$n" "$corpus" >"$logdir/$n.log" 2>&1 &
  else
    "$f" "${args[@]}" "$logdir/$n" >"$logdir/$n.log" 2>&1 &
  fi
  pids+=($!); names+=("$n")
done
fail=0; passed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ok ($(grep -o 'Done [0-9]* runs' "$logdir/${names[$i]}.log" | tail -1))"
    passed=$((passed+1))
  else
    echo "fuzz: ${names[$i]} FAILED"; tail -40 "$logdir/${names[$i]}.log"; fail=$((fail+1))
  fi
done
echo "fuzz: $passed targets clean, $fail crashed"
[ "$fail" -eq 0 ]
