#!/usr/bin/env bash
# Loads the C2 port core and the pin-driver stand-in with two ports into the stand-in kernel,
# showing the start-up banner and the ports' registration, then unloads both.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/main}"
"$build/platform/kernel/kmodrun" "$build/kmod/core.ko" -- "$build/kmod/c2pins.ko" ports=2
