#!/usr/bin/env bash
# Builds and runs the registry benchmark of the release build; prints each figure and its
# ratio to the system-call floor measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q 'install ok installed'; then
  apt-get install -y -qq --no-install-recommends libbenchmark-dev
fi
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target vekOSBench
exec build/release/Bench/vekOS/vekOSBench "$@"
