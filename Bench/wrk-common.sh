# Shell functions shared by the wrk benchmark scripts; sourced, never run on its own.

# Waits up to ten seconds until curl gets an answer from the URL; false when it never does.
wrk_wait_for() {
  local url=$1
  for _ in $(seq 100); do
    curl -sk -o /dev/null "$url" && return 0
    sleep 0.1
  done
  curl -sk -o /dev/null "$url"
}

# Prints "requests_per_second p99_milliseconds" of one wrk run of the given seconds and
# connections; the remaining arguments (a script, the URL) go to wrk.
wrk_measure() {
  wrk_measure_counted "$@" | awk '{ print $1, $2 }'
}

# True when the first rate is above the second.
wrk_faster() {
  awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'
}

# Prints "requests_per_second p99_milliseconds requests" of one wrk run of the given seconds
# and connections; the remaining arguments (a script, the URL) go to wrk.
wrk_measure_counted() {
  local seconds=$1 connections=$2
  shift 2
  local threads=$(( connections < 4 ? connections : 4 ))
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$@" | awk '
    function ms(value) {
      if (value ~ /us$/) { sub(/us$/, "", value); return value / 1000 }
      if (value ~ /ms$/) { sub(/ms$/, "", value); return value }
      if (value ~ /s$/)  { sub(/s$/, "", value);  return value * 1000 }
      return value
    }
    /^ +99%/ { p99 = ms($2) }
    /requests in/ { requests = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%s %s %s\n", rps, p99, requests }'
}

# Clock ticks of CPU (user and system) the process has used so far.
proc_cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# Context switches (voluntary and not) of all the process's threads so far.
proc_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { total += $2 } END { print total + 0 }'
}
