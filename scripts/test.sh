#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: a plain build and
# an AddressSanitizer + UndefinedBehaviorSanitizer build.
# Network-namespace tests run only as root; otherwise they skip and say why.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

echo "== plain build =="
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== sanitized build (ASan + UBSan) =="
scripts/build.sh build-asan -DDZ_SANITIZE=ON -DDZ_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# Qt and fontconfig keep caches alive until exit; leaks are not checked here.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 900)
