#!/usr/bin/env bash
# Builds the example host and the qxcrt tool (release preset) and runs the host in the
# foreground on 127.0.0.1; the tool is then build/release/Tools/qxcrt/qxcrt.
# Usage: scripts/run-example.sh [--port N] [--ws-port N] [--workers N] [--header-wait SECONDS]
#                               [--idle-timeout SECONDS] [--debug] [--help]
#   --port N                 HTTP port (default 8080)
#   --ws-port N              WebSocket port (default 8081; 0 lets the system choose)
#   --workers N              worker threads of the HTTP server (default 4)
#   --header-wait SECONDS    time a client has to send a request's whole header (default 120)
#   --idle-timeout SECONDS   time a connection may stay silent between requests (default 120)
#   --debug                  also print the server's routine debug lines
#   --help                   print the host's usage and exit
# Ctrl-C stops the server cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${VEK_JOBS:-4}" --target vekExampleHost qxcrt
exec build/release/Examples/ExampleHost/vekExampleHost "$@"
