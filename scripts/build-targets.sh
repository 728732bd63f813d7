#!/usr/bin/env bash
# Builds only the named targets (the lab and the benchmark need a few programs,
# not the whole tree). Usage: scripts/build-targets.sh BUILD-DIR BUILD-TYPE TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 3 ] || { echo "usage: scripts/build-targets.sh BUILD-DIR BUILD-TYPE TARGET..." >&2; exit 2; }
dir=$1
type=$2
shift 2
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "$@"
