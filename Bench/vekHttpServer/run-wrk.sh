#!/usr/bin/env bash
# Drives the example host and the bare Boost.Beast server with wrk on loopback: GET /hello
# and POST /echo with 1 KiB and 64 KiB bodies, at 1, 64 and 256 keep-alive connections, and
# prints requests per second and p99 latency of both with their ratios. Installs wrk when
# missing. The two servers take turns in paired rounds (the order alternates), so that load
# from elsewhere on the machine weighs on both alike; each server's best round is shown, with
# the median and the range of the per-round ratios.
# Usage: Bench/vekHttpServer/run-wrk.sh
#   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WORKERS, BENCH_CONNECTIONS, BENCH_REQUESTS change the run;
#    BENCH_REQUESTS is a list of hello, echo1k and echo64k; BENCH_BEAST_READ_BUFFER=65536 lets
#    the bare server read bodies in large pieces, as the library does, instead of Beast's 512)
set -euo pipefail
cd "$(dirname "$0")/../.."
source Bench/wrk-common.sh

seconds=${BENCH_SECONDS:-8}
rounds=${BENCH_ROUNDS:-3}
connection_counts=${BENCH_CONNECTIONS:-1 64 256}
requests=${BENCH_REQUESTS:-hello echo1k echo64k}
workers=${BENCH_WORKERS:-4}
beast_read_buffer=${BENCH_BEAST_READ_BUFFER:-0}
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
cmake --build --preset release -j 4 --target vekExampleHost vekBareBeastServer

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The POST bodies, as wrk scripts.
for size in 1024 65536; do
  cat >"$scratch/echo$size.lua" <<LUA
wrk.method = "POST"
wrk.body = string.rep("x", $size)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
done

# Debug lines off: the host's logger drops them.
build/release/Examples/ExampleHost/vekExampleHost --port "$host_port" --ws-port 0 --workers "$workers" >/dev/null &
pids+=($!)
build/release/Bench/vekHttpServer/vekBareBeastServer --port "$beast_port" --workers "$workers" \
  --read-buffer "$beast_read_buffer" >/dev/null &
pids+=($!)

for port in "$host_port" "$beast_port"; do
  wrk_wait_for "http://127.0.0.1:$port/hello" || { echo "server on port $port did not come up" >&2; exit 1; }
done

# Prints "requests_per_second p99_milliseconds" of one wrk run of a request kind.
measure() {
  local port=$1 kind=$2 connections=$3
  local target=(-s /dev/null "http://127.0.0.1:$port/hello")
  case $kind in
    echo1k) target=(-s "$scratch/echo1024.lua" "http://127.0.0.1:$port/echo") ;;
    echo64k) target=(-s "$scratch/echo65536.lua" "http://127.0.0.1:$port/echo") ;;
  esac
  wrk_measure "$seconds" "$connections" "${target[@]}"
}

# Warm both up: first connections, caches, the allocator.
for port in "$host_port" "$beast_port"; do
  wrk -t 4 -c 64 -d 2s "http://127.0.0.1:$port/hello" >/dev/null
done

echo
echo "wrk, ${rounds} paired rounds of ${seconds}s, ${workers} server workers, on 127.0.0.1" \
  "(bare server's read buffer reserve: ${beast_read_buffer})"
printf "%-8s %-6s %12s %12s %7s %7s %11s %11s %7s\n" request conns "library r/s" "beast r/s" ratio range \
  "library p99" "beast p99" ratio
for kind in $requests; do
  for connections in $connection_counts; do
    beast_rps=0 beast_p99=0 host_rps=0 host_p99=0 ratios=""
    for round in $(seq "$rounds"); do
      if (( round % 2 )); then order="$beast_port $host_port"; else order="$host_port $beast_port"; fi
      for port in $order; do
        read -r rps p99 < <(measure "$port" "$kind" "$connections")
        if [ "$port" = "$beast_port" ]; then round_beast=$rps; else round_host=$rps; fi
        if [ "$port" = "$beast_port" ] && wrk_faster "$rps" "$beast_rps"; then
          beast_rps=$rps beast_p99=$p99
        fi
        if [ "$port" = "$host_port" ] && wrk_faster "$rps" "$host_rps"; then
          host_rps=$rps host_p99=$p99
        fi
      done
      ratios="$ratios $(awk -v h="$round_host" -v b="$round_beast" 'BEGIN { printf "%.3f", h / b }')"
    done
    echo "$ratios" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk -v k="$kind" -v c="$connections" \
      -v hr="$host_rps" -v br="$beast_rps" -v hp="$host_p99" -v bp="$beast_p99" '
      { r[NR] = $1 }
      END {
        median = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
        printf "%-8s %-6s %12.0f %12.0f %7.3f %3.2f-%-3.2f %9.3fms %9.3fms %7.3f\n", k, c, hr, br, median, r[1], r[NR],
          hp, bp, hp / bp
      }'
  done
done
