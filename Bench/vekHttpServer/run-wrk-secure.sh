#!/usr/bin/env bash
# Drives GET /hello with wrk on loopback at 1, 64 and 256 keep-alive connections against, in
# one run: the bare Boost.Beast server (the anchor), the example host on the plain back-end,
# and the HTTP Server API back-end over plain HTTP and over HTTPS (a throw-away certificate
# store with a self-signed certificate). Prints requests per second and p99 latency of each
# with their ratios to the anchor; the servers take turns, a few rounds each, and each keeps
# its best round.
# Usage: Bench/vekHttpServer/run-wrk-secure.sh   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WORKERS, BENCH_CONNECTIONS change the run)
set -euo pipefail
cd "$(dirname "$0")/../.."
source Bench/wrk-common.sh

seconds=${BENCH_SECONDS:-8}
rounds=${BENCH_ROUNDS:-3}
connection_counts=${BENCH_CONNECTIONS:-1 64 256}
workers=${BENCH_WORKERS:-4}
beast_port=${BENCH_BEAST_PORT:-18191} plain_port=${BENCH_HOST_PORT:-18190} api_port=${BENCH_API_PORT:-18192} tls_port=${BENCH_TLS_PORT:-18193}

command -v wrk >/dev/null || { echo "wrk is missing: apt-get install -y wrk" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target vekExampleHost vekBareBeastServer vekSecureHelloServer >/dev/null

store_root=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$store_root"
}
trap cleanup EXIT
scripts/make-test-store.sh "$store_root" >/dev/null
export VEK_CERTIFICATE_STORE_ROOT=$store_root

build/release/Bench/vekHttpServer/vekBareBeastServer --port "$beast_port" --workers "$workers" >/dev/null &
pids+=($!)
build/release/Examples/ExampleHost/vekExampleHost --port "$plain_port" --ws-port 0 --workers "$workers" >/dev/null &
pids+=($!)
build/release/Bench/vekHttpServer/vekSecureHelloServer --port "$api_port" --scheme http &
pids+=($!)
build/release/Bench/vekHttpServer/vekSecureHelloServer --port "$tls_port" --scheme https &
pids+=($!)

names=(beast plain api-http api-https)
urls=("http://127.0.0.1:$beast_port/hello" "http://127.0.0.1:$plain_port/hello"
      "http://127.0.0.1:$api_port/hello" "https://127.0.0.1:$tls_port/hello")
for url in "${urls[@]}"; do
  wrk_wait_for "$url" || { echo "server of $url did not come up" >&2; exit 1; }
done

for url in "${urls[@]}"; do wrk -t 4 -c 64 -d 2s "$url" >/dev/null; done

echo
echo "wrk, best of ${rounds} rounds of ${seconds}s, GET /hello on 127.0.0.1; ratios against the bare Beast server"
printf "%-12s %-10s %12s %8s %12s %8s\n" connections server "req/s" ratio "p99" ratio
for connections in $connection_counts; do
  declare -A best_rps=() best_p99=()
  for name in "${names[@]}"; do best_rps[$name]=0; best_p99[$name]=0; done
  for _ in $(seq "$rounds"); do
    for index in "${!names[@]}"; do
      read -r rps p99 < <(wrk_measure "$seconds" "$connections" "${urls[$index]}")
      name=${names[$index]}
      if wrk_faster "$rps" "${best_rps[$name]}"; then
        best_rps[$name]=$rps best_p99[$name]=$p99
      fi
    done
  done
  for name in "${names[@]}"; do
    awk -v c="$connections" -v n="$name" -v r="${best_rps[$name]}" -v p="${best_p99[$name]}" \
        -v br="${best_rps[beast]}" -v bp="${best_p99[beast]}" 'BEGIN {
      printf "%-12s %-10s %12.0f %8.3f %10.3fms %8.3f\n", c, n, r, r / br, p, p / bp }'
  done
done
