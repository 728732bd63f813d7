#!/usr/bin/env bash
# Installs what is needed, builds, starts the stand-in account service with its
# demo data, and starts the client. The demo account is printed below.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build

data=${DIZIZADORUZ_DEMO_DIR:-$PWD/.demo}
mkdir -p "$data"
build/bin/dizizadoruz-service --data "$data" --seed-demo &
svc=$!
trap 'kill $svc 2>/dev/null || true' EXIT
for _ in $(seq 1 150); do
  if (exec 3<>/dev/tcp/127.0.0.1/18080) 2>/dev/null; then break; fi
  sleep 0.1
done
echo
echo "Demo account:  user name  demo   password  demo123"
echo

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the client under Xvfb (:99)."
  Xvfb :99 -screen 0 1280x800x24 >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $svc $xvfb 2>/dev/null || true' EXIT
  export DISPLAY=:99
  sleep 1
fi
build/bin/dizizadoruz
