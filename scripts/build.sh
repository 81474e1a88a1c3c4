#!/usr/bin/env bash
# Configures and builds the whole tree in build/main.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/main}"
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi
cmake -S "$root" -B "$build" -G Ninja -DBOOT_WERROR="$werror" >/dev/null
ninja -C "$build"
