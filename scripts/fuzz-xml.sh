#!/usr/bin/env bash
# Builds the in-place XML reader's libFuzzer target with clang (outside the CMake build)
# and runs it briefly from the seeds in Tests/vekXML/fuzz/seeds. Exits non-zero on a finding.
# Usage: scripts/fuzz-xml.sh [seconds]   (default 20; FUZZ_XML_SECONDS also sets it)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_XML_SECONDS:-20}}"

out=build/fuzz
mkdir -p "$out"
binary="$out/xml-reader-fuzz"
echo "=== fuzz-xml: build $binary"
clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I Source/Platform -I Source/External \
  Tests/vekXML/fuzz/XMLReaderFuzz.cpp Source/External/vekXML/*.cpp \
  -o "$binary"

# The seeds are copied, so libFuzzer's new inputs never land in the repo.
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp Tests/vekXML/fuzz/seeds/* "$corpus"/

echo "=== fuzz-xml: run ${seconds}s"
timeout --kill-after=10 $((seconds + 120)) "$binary" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -dict=Tests/vekXML/fuzz/xml.dict -artifact_prefix="$out/" -print_final_stats=1 "$corpus"
