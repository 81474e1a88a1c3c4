#!/usr/bin/env bash
# Runs the decompressor on the host over the demo payload and prints its serial console (the
# host-side demonstration; `make run` boots the real image in the emulator instead).
set -euo pipefail
build="${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build/main}"
"$build/tests/decomp/boot_transcript" "$@"
