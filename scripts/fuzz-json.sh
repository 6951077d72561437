#!/usr/bin/env bash
# Builds the JSON parser's libFuzzer target with clang (outside the CMake build) and runs
# it briefly on the JSONTestSuite files as seed corpus. Exits non-zero on a finding; skips
# when the shared corpora are absent.
# Usage: scripts/fuzz-json.sh [seconds]   (default 20; FUZZ_JSON_SECONDS also sets it)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fuzz-common.sh

seconds="${1:-${FUZZ_JSON_SECONDS:-20}}"
shared="${VEK_SHARED_DIR:-../shared}"
seeds="$shared/testdata/JSONTestSuite/test_parsing"
if [ ! -d "$seeds" ]; then
  echo "fuzz-json: $seeds is absent; skipping"
  exit 0
fi

fuzz_build fuzz-json json-parser-fuzz \
  Tests/vekJSON/fuzz/JSONParserFuzz.cpp \
  Source/Platform/vekJSON/*.cpp \
  Source/External/vekCore/StringConversion.cpp Source/External/vekCore/Printf.cpp
fuzz_run fuzz-json json-parser-fuzz "$seconds" "$seeds" '*.json' -max_len=131072
