#!/usr/bin/env bash
# Installs the benchmark's packages when missing, builds the release benchmark and runs it.
# Usage: Bench/vekJSON/run.sh [json-bench folder] [benchmark flags ...]
#   e.g. Bench/vekJSON/run.sh ../shared/testdata/json-bench --rounds=10 --cpu=2
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/deps.sh rapidjson-dev nlohmann-json3-dev libsimdjson-dev

data="${1:-../shared/testdata/json-bench}"
shift || true
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target vekJSONBench
build/release/Bench/vekJSON/vekJSONBench --data="$data" "$@"
