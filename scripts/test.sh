#!/usr/bin/env bash
# Builds everything and runs the whole test suite: once in RelWithDebInfo (with a short
# libFuzzer run of the JSON parser), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests labelled "tsan" under ThreadSanitizer.
# Compiler warnings are errors. Each pass also writes its output to build/logs/<pass>.log;
# the fuzzer writes only there and prints one line. VEK_JOBS sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs="${VEK_JOBS:-$(nproc)}"
logs=build/logs
mkdir -p "$logs"
summary=()
fuzz_line=

# fail PASS LOG: says which pass failed and where its log is, then stops.
fail()
{
  echo
  echo "=== FAILED: the $1 pass; its log: $2"
  for line in "${summary[@]}"; do echo "    $line"; done
  exit 1
}

fuzz()
{
  local log="$logs/fuzz.log"
  echo "=== fuzz: JSON parser (progress in $log)"
  if ! scripts/fuzz-json.sh 20 > "$log" 2>&1; then
    tail -n 20 "$log"
    fail fuzz "$log"
  fi
  local line
  if grep -q '; skipping$' "$log"; then
    line="fuzz: skipped (the shared corpora are absent)"
  else
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    line="fuzz: passed, ${runs:-?} inputs in 20 s, no finding"
  fi
  echo "$line"
  fuzz_line=$line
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
    summary+=("$fuzz_line")
  fi
done

echo
echo "=== summary"
for line in "${summary[@]}"; do echo "    $line"; done
