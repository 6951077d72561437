#!/usr/bin/env bash
# Builds the release benchmark of vekObject and runs it; the ratios are printed at the end.
# Usage: Bench/vekObject/run.sh [Google Benchmark flags ...]
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target vekObjectBench
build/release/Bench/vekObject/vekObjectBench --benchmark_min_time=0.3 "$@"
