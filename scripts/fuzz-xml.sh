#!/usr/bin/env bash
# Builds the in-place XML reader's libFuzzer target with clang (outside the CMake build)
# and runs it briefly from the seeds in Tests/vekXMLReader/fuzz/seeds. Exits non-zero on a finding.
# Usage: scripts/fuzz-xml.sh [seconds]   (default 20; FUZZ_XML_SECONDS also sets it)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fuzz-common.sh

seconds="${1:-${FUZZ_XML_SECONDS:-20}}"

fuzz_build fuzz-xml xml-reader-fuzz -I Source/Platform/vekXMLReader/include \
  Tests/vekXMLReader/fuzz/XMLReaderFuzz.cpp Source/External/vekXML/*.cpp
fuzz_run fuzz-xml xml-reader-fuzz "$seconds" Tests/vekXMLReader/fuzz/seeds '*' \
  -max_len=65536 -dict=Tests/vekXMLReader/fuzz/xml.dict
