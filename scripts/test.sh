#!/usr/bin/env bash
# Builds everything and runs the whole test suite: once in RelWithDebInfo (with short
# libFuzzer runs of the JSON parser and the XML reader), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests labelled "tsan" under ThreadSanitizer.
# Compiler warnings are errors. Each pass also writes its output to build/logs/<pass>.log;
# the fuzzers write only there and print one line each. VEK_JOBS sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs="${VEK_JOBS:-$(nproc)}"
logs=build/logs
mkdir -p "$logs"
summary=()
fuzz_lines=()

# fail PASS LOG: says which pass failed and where its log is, then stops.
fail()
{
  echo
  echo "=== FAILED: the $1 pass; its log: $2"
  for line in "${summary[@]}"; do echo "    $line"; done
  exit 1
}

# fuzz_one NAME SCRIPT: a short run of one libFuzzer target; its log goes to build/logs.
fuzz_one()
{
  local name="$1" script="$2"
  local log="$logs/${script%.sh}.log"
  echo "=== fuzz: $name (progress in $log)"
  if ! "scripts/$script" 20 > "$log" 2>&1; then
    tail -n 20 "$log"
    fail "fuzz ($name)" "$log"
  fi
  local line
  if grep -q '; skipping$' "$log"; then
    line="fuzz $name: skipped (the shared corpora are absent)"
  else
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    line="fuzz $name: passed, ${runs:-?} inputs in 20 s, no finding"
  fi
  echo "$line"
  fuzz_lines+=("$line")
}

fuzz()
{
  fuzz_one "JSON parser" fuzz-json.sh
  fuzz_one "XML reader" fuzz-xml.sh
}

for preset in release asan tsan; do
  log="$logs/$preset.log"
  : > "$log"
  echo "=== ${preset}: configure and build (log: $log)"
  cmake --preset "$preset" -DVEK_WERROR=ON 2>&1 | tee -a "$log" >/dev/null || fail "$preset build" "$log"
  cmake --build --preset "$preset" -j "$jobs" 2>&1 | tee -a "$log" || fail "$preset build" "$log"
  if [ "$preset" = release ]; then
    fuzz
  fi
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee -a "$log" || fail "$preset test" "$log"
  summary+=("$preset: $(grep -E 'tests passed' "$log" | tail -n 1)")
  if [ "$preset" = release ]; then
    summary+=("${fuzz_lines[@]}")
  fi
done

echo
echo "=== summary"
for line in "${summary[@]}"; do echo "    $line"; done
