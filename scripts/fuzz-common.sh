# shellcheck shell=bash
# Sourced by the fuzz-*.sh scripts (from the project root): builds a libFuzzer target with
# clang, outside the CMake build, and runs it briefly on a copy of its seeds.

fuzz_out=build/fuzz

# fuzz_build TAG NAME SOURCE...: builds build/fuzz/NAME from the sources.
fuzz_build()
{
  local tag="$1" binary="$fuzz_out/$2"
  shift 2
  mkdir -p "$fuzz_out"
  echo "=== $tag: build $binary"
  clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I Source/Platform -I Source/External \
    "$@" \
    -o "$binary"
}

# fuzz_run TAG NAME SECONDS SEEDS PATTERN [FLAG...]: runs build/fuzz/NAME for SECONDS on the
# files PATTERN in the folder SEEDS, with the extra libFuzzer flags; non-zero on a finding.
fuzz_run()
{
  local tag="$1" binary="$fuzz_out/$2" seconds="$3" seeds="$4" pattern="$5"
  shift 5
  # The seeds are copied, so libFuzzer's new inputs never land in the seeds' folder.
  fuzz_corpus="$(mktemp -d)"
  trap 'rm -rf "$fuzz_corpus"' EXIT
  # shellcheck disable=SC2086 # the pattern is a glob on purpose
  cp "$seeds"/$pattern "$fuzz_corpus"/

  echo "=== $tag: run ${seconds}s"
  timeout --kill-after=10 $((seconds + 120)) "$binary" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    "$@" -artifact_prefix="$fuzz_out/" -print_final_stats=1 "$fuzz_corpus"
}
