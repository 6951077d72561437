#!/usr/bin/env bash
# Builds everything and runs the whole test suite: once in RelWithDebInfo (with short
# libFuzzer runs of the JSON parser and the XML reader), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests labelled "tsan" under ThreadSanitizer.
# Compiler warnings are errors. Each pass also writes its output to build/logs/<pass>.log;
# each fuzzer writes only there and prints one line. VEK_JOBS sets the parallel jobs.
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

# fuzz WHAT SCRIPT LABEL: a 20 s run of one fuzzer, its progress only in its log.
fuzz()
{
  local log="$logs/${3// /-}.log"
  echo "=== fuzz: $1 (progress in $log)"
  if ! "scripts/$2" 20 > "$log" 2>&1; then
    tail -n 20 "$log"
    fail "$3" "$log"
  fi
  local line
  if grep -q '; skipping$' "$log"; then
    line="$3: skipped (the shared corpora are absent)"
  else
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    line="$3: passed, ${runs:-?} inputs in 20 s, no finding"
  fi
  echo "$line"
  fuzz_lines+=("$line")
}

for preset in release asan tsan; do
  log="$logs/$preset.log"
  : > "$log"
  echo "=== ${preset}: configure and build (log: $log)"
  cmake --preset "$preset" -DVEK_WERROR=ON 2>&1 | tee -a "$log" >/dev/null || fail "$preset build" "$log"
  cmake --build --preset "$preset" -j "$jobs" 2>&1 | tee -a "$log" || fail "$preset build" "$log"
  if [ "$preset" = release ]; then
    fuzz "JSON parser" fuzz-json.sh fuzz
    fuzz "XML reader" fuzz-xml.sh "fuzz xml"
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
