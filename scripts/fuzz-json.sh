#!/usr/bin/env bash
# Builds the JSON parser's libFuzzer target with clang (outside the CMake build) and runs
# it briefly on the JSONTestSuite files as seed corpus. Exits non-zero on a finding; skips
# when the shared corpora are absent.
# Usage: scripts/fuzz-json.sh [seconds]   (default 20; FUZZ_JSON_SECONDS also sets it)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_JSON_SECONDS:-20}}"
shared="${VEK_SHARED_DIR:-../shared}"
seeds="$shared/testdata/JSONTestSuite/test_parsing"
if [ ! -d "$seeds" ]; then
  echo "fuzz-json: $seeds is absent; skipping"
  exit 0
fi

out=build/fuzz
mkdir -p "$out"
binary="$out/json-parser-fuzz"
echo "=== fuzz-json: build $binary"
clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I Source/Platform -I Source/External \
  Tests/vekJSON/fuzz/JSONParserFuzz.cpp \
  Source/Platform/vekJSON/*.cpp \
  Source/External/vekCore/StringConversion.cpp Source/External/vekCore/Printf.cpp \
  -o "$binary"

# The seeds are copied, so libFuzzer's new inputs never land in the shared folder or the repo.
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp "$seeds"/*.json "$corpus"/

echo "=== fuzz-json: run ${seconds}s"
timeout --kill-after=10 $((seconds + 120)) "$binary" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=131072 \
  -artifact_prefix="$out/" -print_final_stats=1 "$corpus"
