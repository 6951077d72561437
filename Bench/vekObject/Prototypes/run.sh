#!/usr/bin/env bash
# Builds and runs the prototype benchmark of the release build; prints files per second
# with the shares of the load's parts, and objects per second beside building by hand.
set -euo pipefail
cd "$(dirname "$0")/../../.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target vekPrototypeBench
exec build/release/Bench/vekObject/Prototypes/vekPrototypeBench --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true "$@"
