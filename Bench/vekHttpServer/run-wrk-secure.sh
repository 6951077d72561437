#!/usr/bin/env bash
# Drives GET /hello with wrk on loopback at 1, 64 and 256 keep-alive connections against, in
# one run: the bare Boost.Beast server over HTTPS (the anchor) and the example host's secure
# server (the HTTP Server API back-end), both with the same certificate from a throw-away
# store; and, as the reference, the bare Beast server over HTTP and the example host on the
# plain back-end. The four take turns in rounds whose order alternates; server and wrk run
# on separate cores (taskset). Prints, per connection count, the median of the per-round
# ratios with the lowest and highest round, the median requests per second and p99, and the
# server's CPU (utime+stime of /proc/PID/stat) and context switches per request.
# Usage: Bench/vekHttpServer/run-wrk-secure.sh
#   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WORKERS, BENCH_CONNECTIONS change the run;
#    BENCH_SERVER_CPUS and BENCH_WRK_CPUS are taskset core lists, BENCH_SERVERS picks of
#    beast-https host-https beast-http host-http)
set -euo pipefail
cd "$(dirname "$0")/../.."
source Bench/wrk-common.sh

seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-5}
connection_counts=${BENCH_CONNECTIONS:-1 64 256}
workers=${BENCH_WORKERS:-4}
server_cpus=${BENCH_SERVER_CPUS:-0-3}
wrk_cpus=${BENCH_WRK_CPUS:-4-7}
read -r -a names <<<"${BENCH_SERVERS:-beast-https host-https beast-http host-http}"
base_port=${BENCH_BASE_PORT:-18190}

command -v wrk >/dev/null || { echo "wrk is missing: apt-get install -y wrk" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target vekExampleHost vekBareBeastServer >/dev/null

scratch=$(mktemp -d)
declare -A pid=() url=()
cleanup() {
  for name in "${!pid[@]}"; do kill -INT "${pid[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
scripts/make-test-store.sh "$scratch" >/dev/null
export VEK_CERTIFICATE_STORE_ROOT=$scratch

# The per-request records of the example host go to /dev/null, as a quiet deployment's would.
port=$base_port
for name in "${names[@]}"; do
  case $name in
    beast-https) command=(build/release/Bench/vekHttpServer/vekBareBeastServer --port "$port" --workers "$workers"
                          --certificate "$scratch/MY/server.pem" --key "$scratch/MY/server.key") scheme=https ;;
    host-https) command=(build/release/Examples/ExampleHost/vekExampleHost --port "$port" --ws-port 0
                         --workers "$workers" --secure-store MY) scheme=https ;;
    beast-http) command=(build/release/Bench/vekHttpServer/vekBareBeastServer --port "$port" --workers "$workers")
                scheme=http ;;
    host-http) command=(build/release/Examples/ExampleHost/vekExampleHost --port "$port" --ws-port 0
                        --workers "$workers") scheme=http ;;
    *) echo "unknown server $name" >&2; exit 2 ;;
  esac
  taskset -c "$server_cpus" "${command[@]}" >/dev/null &
  pid[$name]=$!
  url[$name]="$scheme://127.0.0.1:$port/hello"
  port=$((port + 1))
done
for name in "${names[@]}"; do
  wrk_wait_for "${url[$name]}" || { echo "$name did not come up" >&2; exit 1; }
done
for name in "${names[@]}"; do taskset -c "$wrk_cpus" wrk -t 4 -c 64 -d 2s "${url[$name]}" >/dev/null; done

# One line per server and round: connections name round rps p99 cpu_us_per_request switches_per_request
results=$scratch/results
: >"$results"
ticks_per_second=$(getconf CLK_TCK)
for connections in $connection_counts; do
  for round in $(seq "$rounds"); do
    order=("${names[@]}")
    if (( round % 2 == 0 )); then
      order=()
      for (( index = ${#names[@]} - 1; index >= 0; index-- )); do order+=("${names[$index]}"); done
    fi
    for name in "${order[@]}"; do
      ticks_before=$(proc_cpu_ticks "${pid[$name]}")
      switches_before=$(proc_switches "${pid[$name]}")
      read -r rps p99 requests < <(taskset -c "$wrk_cpus" bash -c 'source Bench/wrk-common.sh; wrk_measure_counted "$@"' \
        _ "$seconds" "$connections" "${url[$name]}")
      ticks_after=$(proc_cpu_ticks "${pid[$name]}")
      switches_after=$(proc_switches "${pid[$name]}")
      awk -v c="$connections" -v n="$name" -v r="$round" -v rps="$rps" -v p99="$p99" -v q="$requests" \
          -v t=$((ticks_after - ticks_before)) -v hz="$ticks_per_second" -v s=$((switches_after - switches_before)) \
          'BEGIN { q = q > 0 ? q : 1; printf "%s %s %s %s %s %.2f %.2f\n", c, n, r, rps, p99, t / hz * 1e6 / q, s / q }' \
          >>"$results"
    done
  done
done

echo
echo "wrk, GET /hello on 127.0.0.1, ${rounds} rounds of ${seconds}s in alternating order; server on cores" \
  "$server_cpus with $workers workers, wrk on cores $wrk_cpus"
echo "ratio: median of the per-round ratios [lowest-highest round]; r/s, p99, CPU and switches: medians over the rounds"
awk -v names="${names[*]}" '
  function median(list,    values, count, i, j, swap) {
    count = split(list, values, " ")
    for (i = 1; i <= count; i++)
      for (j = i + 1; j <= count; j++)
        if (values[j] + 0 < values[i] + 0) { swap = values[i]; values[i] = values[j]; values[j] = swap }
    low = values[1]; high = values[count]
    return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
  }
  { rps[$1, $2, $3] = $4; p99[$1, $2] = p99[$1, $2] " " $5; cpu[$1, $2] = cpu[$1, $2] " " $6
    cs[$1, $2] = cs[$1, $2] " " $7; all[$1, $2] = all[$1, $2] " " $4; rounds[$1] = $3 > rounds[$1] ? $3 : rounds[$1]
    if (!($1 in seen)) { seen[$1] = 1; order[++conns] = $1 } }
  END {
    count = split(names, list, " ")
    printf "%-6s %-11s %9s %-19s %9s %-8s %10s %-8s %9s\n", "conns", "server", "r/s", "ratio to anchor", "p99 ms",
      "p99 x", "CPU us/req", "CPU x", "csw/req"
    for (k = 1; k <= conns; k++) {
      c = order[k]
      for (i = 1; i <= count; i++) {
        n = list[i]
        anchor = n ~ /https$/ ? "beast-https" : "beast-http"
        ratios = ""
        for (r = 1; r <= rounds[c]; r++)
          if (rps[c, anchor, r] > 0 && rps[c, n, r] != "")
            ratios = ratios " " rps[c, n, r] / rps[c, anchor, r]
        ratio = median(ratios); ratioText = sprintf("%.3f [%.2f-%.2f]", ratio, low, high)
        p = median(p99[c, n]); ap = median(p99[c, anchor])
        u = median(cpu[c, n]); au = median(cpu[c, anchor])
        printf "%-6s %-11s %9.0f %-19s %9.3f %-8.2f %10.1f %-8.2f %9.2f\n", c, n, median(all[c, n]), ratioText, p,
          (ap > 0 ? p / ap : 0), u, (au > 0 ? u / au : 0), median(cs[c, n])
      }
    }
  }' "$results"
if [ -n "${BENCH_KEEP_RESULTS:-}" ]; then cp "$results" "$BENCH_KEEP_RESULTS"; fi
