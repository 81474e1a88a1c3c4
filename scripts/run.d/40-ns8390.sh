#!/usr/bin/env bash
# Loads the 8390 core and the stand-in card driver onto the NS8390 chip model, sends and
# receives frames, runs the ring into an overrun, and prints the traffic and statistics.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/main}"
"$build/tests/ns8390/ns8390_demo" "$build/kmod"
