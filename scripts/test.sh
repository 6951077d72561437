#!/usr/bin/env bash
# Builds everything and runs the whole test suite: once in RelWithDebInfo, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the tests labelled "tsan" under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc)
for preset in release asan tsan; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j "$jobs"
done
