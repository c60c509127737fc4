#!/usr/bin/env bash
# The lossy-path comparison moved to bench/lossy/run.sh: it emulates the link
# in user space (two TUN devices between two namespaces), so it does not need
# netem, and compares the tunnel against direct TCP on the same link.
#   bench/lossy_path.sh BUILD_BIN_DIR [--quick]
exec "$(dirname "$0")/lossy/run.sh" "$@"
