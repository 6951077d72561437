#!/usr/bin/env bash
# Installs the benchmark's packages when missing, builds the release benchmark and runs it.
# Usage: Bench/vekJSON/run.sh [json-bench folder] [Google Benchmark flags ...]
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/deps.sh rapidjson-dev nlohmann-json3-dev

data="${1:-../shared/testdata/json-bench}"
shift || true
cmake --preset release >/dev/null
cmake --build --preset release -j8 --target vekJSONBench
build/release/Bench/vekJSON/vekJSONBench --data="$data" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
