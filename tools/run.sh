#!/usr/bin/env bash
# Builds the program and runs it; arguments go to velorift-server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target velorift-server
exec build/bin/velorift-server "$@"
