#!/usr/bin/env bash
# Drives the Windows platform layer's test responder (HTTP Server API calls over the layer's
# network front end) and the example host's /hello (the plain back-end) with wrk on loopback,
# at 1, 64 and 256 keep-alive connections, and prints requests per second and p99 latency of
# both with their ratios. The two take turns, a few rounds each, and each keeps its best round.
# Usage: Bench/WindowsPlatform/run-wrk.sh   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WORKERS, BENCH_CONNECTIONS change the run)
set -euo pipefail
cd "$(dirname "$0")/../.."
source Bench/wrk-common.sh

seconds=${BENCH_SECONDS:-8}
rounds=${BENCH_ROUNDS:-3}
connection_counts=${BENCH_CONNECTIONS:-1 64 256}
workers=${BENCH_WORKERS:-4}
host_port=${BENCH_HOST_PORT:-18090}
layer_port=${BENCH_LAYER_PORT:-18091}

command -v wrk >/dev/null || { echo "wrk is missing: apt-get install -y wrk" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release -j4 --target vekExampleHost vekHttpApiResponder

pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

build/release/Examples/ExampleHost/vekExampleHost --port "$host_port" --ws-port 0 --workers "$workers" >/dev/null &
pids+=($!)
build/release/Bench/WindowsPlatform/vekHttpApiResponder --port "$layer_port" >/dev/null &
pids+=($!)

for port in "$host_port" "$layer_port"; do
  wrk_wait_for "http://127.0.0.1:$port/hello" || { echo "server on port $port did not come up" >&2; exit 1; }
done

for port in "$host_port" "$layer_port"; do
  wrk -t 4 -c 64 -d 2s "http://127.0.0.1:$port/hello" >/dev/null
done

echo
echo "wrk, best of ${rounds} rounds of ${seconds}s, GET /hello on 127.0.0.1 (plain back-end with ${workers} workers)"
printf "%-12s %14s %14s %8s %12s %12s %8s\n" connections "layer req/s" "plain req/s" ratio "layer p99" "plain p99" ratio
for connections in $connection_counts; do
  plain_rps=0 plain_p99=0 layer_rps=0 layer_p99=0
  for _ in $(seq "$rounds"); do
    read -r rps p99 < <(wrk_measure "$seconds" "$connections" "http://127.0.0.1:$host_port/hello")
    if wrk_faster "$rps" "$plain_rps"; then plain_rps=$rps plain_p99=$p99; fi
    read -r rps p99 < <(wrk_measure "$seconds" "$connections" "http://127.0.0.1:$layer_port/hello")
    if wrk_faster "$rps" "$layer_rps"; then layer_rps=$rps layer_p99=$p99; fi
  done
  awk -v c="$connections" -v lr="$layer_rps" -v pr="$plain_rps" -v lp="$layer_p99" -v pp="$plain_p99" 'BEGIN {
    printf "%-12s %14.0f %14.0f %8.3f %10.3fms %10.3fms %8.3f\n", c, lr, pr, lr / pr, lp, pp, lp / pp }'
done
