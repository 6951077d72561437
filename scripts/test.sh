#!/usr/bin/env bash
# Builds everything and runs the whole test suite: once in RelWithDebInfo (with short
# libFuzzer runs of the JSON parser and the XML reader), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests labelled "tsan" under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc)
for preset in release asan tsan; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = release ]; then
    echo "=== fuzz: JSON parser"
    scripts/fuzz-json.sh 20
    echo "=== fuzz: XML reader"
    scripts/fuzz-xml.sh 20
  fi
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j "$jobs"
done
