#!/usr/bin/env bash
# Drives the example host's /hello and the bare Boost.Beast server with wrk on loopback,
# at 1, 64 and 256 keep-alive connections, and prints requests per second and p99 latency
# of both with their ratios. Installs wrk when missing. The two servers take turns, a few
# rounds each, and each keeps its best round, so that load from elsewhere on the machine
# weighs on both alike.
# Usage: Bench/vekHttpServer/run-wrk.sh   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WORKERS, BENCH_CONNECTIONS change the run)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${BENCH_SECONDS:-8}
rounds=${BENCH_ROUNDS:-3}
connection_counts=${BENCH_CONNECTIONS:-1 64 256}
workers=${BENCH_WORKERS:-4}
host_port=${BENCH_HOST_PORT:-18080}
beast_port=${BENCH_BEAST_PORT:-18081}

if ! command -v wrk >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "wrk is missing. Run as root: apt-get install -y wrk" >&2
    exit 1
  fi
  echo "Installing wrk"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk
fi

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j8 --target vekExampleHost vekBareBeastServer

pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Debug lines off: the host's logger drops them.
build/release/Examples/ExampleHost/vekExampleHost --port "$host_port" --workers "$workers" >/dev/null &
pids+=($!)
build/release/Bench/vekHttpServer/vekBareBeastServer --port "$beast_port" --workers "$workers" >/dev/null &
pids+=($!)

for port in "$host_port" "$beast_port"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/hello" && break
    sleep 0.1
  done
  curl -s -o /dev/null "http://127.0.0.1:$port/hello" || { echo "server on port $port did not come up" >&2; exit 1; }
done

# Prints "requests_per_second p99_milliseconds" of one wrk run.
measure() {
  local url=$1 connections=$2
  local threads=$(( connections < 4 ? connections : 4 ))
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$url" | awk '
    function ms(value) {
      if (value ~ /us$/) { sub(/us$/, "", value); return value / 1000 }
      if (value ~ /ms$/) { sub(/ms$/, "", value); return value }
      if (value ~ /s$/)  { sub(/s$/, "", value);  return value * 1000 }
      return value
    }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%s %s\n", rps, p99 }'
}

# Warm both up: first connections, caches, the allocator.
for port in "$host_port" "$beast_port"; do
  wrk -t 4 -c 64 -d 2s "http://127.0.0.1:$port/hello" >/dev/null
done

echo
echo "wrk, best of ${rounds} rounds of ${seconds}s, ${workers} server workers, GET /hello on 127.0.0.1"
printf "%-12s %14s %14s %8s %12s %12s %8s\n" connections "library req/s" "beast req/s" ratio "library p99" "beast p99" ratio
for connections in $connection_counts; do
  beast_rps=0 beast_p99=0 host_rps=0 host_p99=0
  for _ in $(seq "$rounds"); do
    read -r rps p99 < <(measure "http://127.0.0.1:$beast_port/hello" "$connections")
    if awk -v a="$rps" -v b="$beast_rps" 'BEGIN { exit !(a > b) }'; then beast_rps=$rps beast_p99=$p99; fi
    read -r rps p99 < <(measure "http://127.0.0.1:$host_port/hello" "$connections")
    if awk -v a="$rps" -v b="$host_rps" 'BEGIN { exit !(a > b) }'; then host_rps=$rps host_p99=$p99; fi
  done
  awk -v c="$connections" -v hr="$host_rps" -v br="$beast_rps" -v hp="$host_p99" -v bp="$beast_p99" 'BEGIN {
    printf "%-12s %14.0f %14.0f %8.3f %10.3fms %10.3fms %8.3f\n", c, hr, br, hr / br, hp, bp, hp / bp }'
done
