#!/usr/bin/env bash
# Builds everything and runs every test: host unit tests (plain and under the address and
# undefined-behaviour sanitizers), emulator boot tests and fuzz smoke runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
# The same tree with clang and -Werror: a warning either compiler reports fails the run.
bash "$root/scripts/build-clang.sh"
build="${BUILD_DIR:-$root/build/main}"
# The host unit tests once more, built with the sanitizers; any finding fails the run.
bash "$root/scripts/sanitize.sh"
bash "$root/scripts/fuzz.sh" smoke
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 900
