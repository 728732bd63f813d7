#!/usr/bin/env bash
# Installs what is needed, builds, starts the stand-in account service with its
# demo data, and starts the client. The demo account is printed below.
# Run as root (for example through sudo), it also starts the privileged helper
# and then the client as the user who called sudo, if there is one.
#
#   scripts/run.sh --lab [--headless] [--build-dir DIR] [--no-build]
# runs the lab demo instead (as root; scripts/lab.sh): the client in a network
# namespace of its own, connecting through a line namespace to a game server.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--lab" ]; then
  shift
  exec scripts/lab.sh "$@"
fi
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
  trap 'kill $svc $xvfb ${helper:-} 2>/dev/null || true' EXIT
  export DISPLAY=:99
  sleep 1
fi

# The user the client runs as: the one who called sudo, else whoever runs this.
client_user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  client_user=$SUDO_USER
fi

if [ "$(id -u)" -eq 0 ]; then
  # A helper of this checkout's own, beside any installed one.
  export DIZIZADORUZ_HELPER_SOCKET=${DIZIZADORUZ_HELPER_SOCKET:-/run/dizizadoruz-dev/helper.sock}
  helper_args=(--socket "$DIZIZADORUZ_HELPER_SOCKET")
  if [ -n "$client_user" ] && ! id -nG "$client_user" | tr ' ' '\n' | grep -qx dizizadoruz; then
    # Not in the group: this run's helper serves the user's own group.
    helper_args+=(--gid "$(id -g "$client_user")")
  fi
  build/bin/dizizadoruz-helper "${helper_args[@]}" &
  helper=$!
  trap 'kill $svc $helper ${xvfb:-} 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    [ -S "$DIZIZADORUZ_HELPER_SOCKET" ] && break
    sleep 0.05
  done
fi

if [ -n "$client_user" ]; then
  echo "Starting the client as $client_user (the helper does the privileged work)."
  home=$(getent passwd "$client_user" | cut -d: -f6)
  sudo -u "$client_user" env HOME="$home" DISPLAY="${DISPLAY:-}" \
    WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" XAUTHORITY="${XAUTHORITY:-$home/.Xauthority}" \
    XDG_RUNTIME_DIR="/run/user/$(id -u "$client_user")" \
    DIZIZADORUZ_HELPER_SOCKET="$DIZIZADORUZ_HELPER_SOCKET" \
    ${DIZIZADORUZ_LINE_PORT:+DIZIZADORUZ_LINE_PORT="$DIZIZADORUZ_LINE_PORT"} \
    ${DIZIZADORUZ_CONFIG:+DIZIZADORUZ_CONFIG="$DIZIZADORUZ_CONFIG"} \
    "$PWD/build/bin/dizizadoruz"
else
  build/bin/dizizadoruz
fi
