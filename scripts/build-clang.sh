#!/usr/bin/env bash
# Builds the whole tree a second time with clang and -Werror, into build/clang-check, so that a
# warning only clang reports fails the run. Only the build is checked: the tests run from the
# g++ build. A warning outside the compiler's -Werror (a link step's, say) fails it as well.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CLANG_BUILD_DIR:-$root/build/clang-check}"
log="$build/clang-build.log"
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DBOOT_WERROR=ON >/dev/null
status=0
ninja -C "$build" >"$log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
  cat "$log"
  echo "clang build failed" >&2
  exit 1
fi
if grep -E "(warning|error):" "$log"; then
  echo "clang build reported warnings (full log: $log)" >&2
  exit 1
fi
echo "clang build clean"
