#!/usr/bin/env bash
# Builds the host unit tests a second time, with the address and undefined-behaviour sanitizers
# (any finding ends the test with a failure, leaks included), into build/sanitize, and runs them.
# The freestanding parts of the tree are built as usual, without the sanitizers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SANITIZE_BUILD_DIR:-$root/build/sanitize}"
cmake -S "$root" -B "$build" -G Ninja -DBOOT_SANITIZE=ON >/dev/null
ninja -C "$build" ${NINJA_JOBS:+-j "$NINJA_JOBS"}
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" -L unit --output-on-failure -j "$(nproc)" --timeout 900
