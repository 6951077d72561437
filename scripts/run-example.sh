#!/usr/bin/env bash
# Builds the example host (release preset) and runs it in the foreground on 127.0.0.1.
# Usage: scripts/run-example.sh [--port N] [--workers N] [--debug]
#   --port N     port to listen on (default 8080)
#   --debug      also print the server's routine debug lines
# Ctrl-C stops the server cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j8 --target vekExampleHost
exec build/release/Examples/ExampleHost/vekExampleHost "$@"
