#!/usr/bin/env bash
# The lab demo (as root): a client, a line and a game-server network namespace
# (scripts/labnet.sh), the stand-in service with its demo lines on the line
# namespace's addresses and the data plane on, a game server behind the line,
# then the client in the client namespace.
#
#   scripts/lab.sh [--headless] [--build-dir DIR] [--no-build] [--prefix NAME]
#
# The client reaches the account service at 10.77.0.1 (a lab copy of the
# shared settings names it). The current-IP query goes to a second service
# instance in the game namespace (10.77.2.2:18080, same store), which answers
# with the address the query came from: the client's own before connecting,
# the line's exit address once connected. The game server's page is
# http://10.77.2.2:8080/ and says where each request came from.
#
# Without --headless the privileged helper and the GUI client run in the
# client namespace (the client as the user who called sudo, if any); log in as
# demo / demo123 and connect. With --headless, dizizadoruz-dial dials the first
# line, the client namespace pings and fetches the game server's page through
# it, the script prints what the game server saw, hangs up and checks the
# direct path is back. Everything is taken down at the end or on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

headless=0
build=1
build_dir=build
prefix=dzlab
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --no-build) build=0 ;;
    --build-dir) [ $# -ge 2 ] || { echo "lab: --build-dir needs a folder" >&2; exit 2; }; build_dir=$2; shift ;;
    --prefix) [ $# -ge 2 ] || { echo "lab: --prefix needs a name" >&2; exit 2; }; prefix=$2; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "lab: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
case "$prefix" in
  ""|*[!a-z0-9]*) echo "lab: the prefix is lower-case letters and digits: $prefix" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then echo "lab: run as root (for example through sudo)" >&2; exit 1; fi
case "$build_dir" in /*) ;; *) build_dir=$root/$build_dir ;; esac
bin=$build_dir/bin

if [ "$build" -eq 1 ]; then
  scripts/install-deps.sh --lab
  targets=(dizizadoruz-service dizizadoruz-dial)
  [ "$headless" -eq 1 ] || targets+=(dizizadoruz dizizadoruz-helper)
  scripts/build-targets.sh "$build_dir" RelWithDebInfo "${targets[@]}"
fi
for tool in nft curl python3; do
  command -v "$tool" >/dev/null || { echo "lab: $tool is missing (scripts/install-deps.sh --lab)" >&2; exit 1; }
done

client=$prefix-client
line=$prefix-line
game=$prefix-game
line_addr=10.77.1.11
service_addr=10.77.0.1
game_addr=10.77.2.2

work=$(mktemp -d /tmp/dzlab.XXXXXX)
socket_dir=/run/dizizadoruz-lab-$prefix  # the lab's helper's socket
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$root/scripts/labnet.sh" down "$prefix" || true
  rm -rf "$work" "$socket_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/labnet.sh" up "$prefix"

# The shared settings with the lab's hosts: the client and both service
# instances read this copy (the digests and tokens stay as they are).
chmod 755 "$work"
sed -e "s|127\.0\.0\.1:|$service_addr:|g" "$bin/config/dizizadoruz.ini" >"$work/dizizadoruz.ini"
chmod 644 "$work/dizizadoruz.ini"
: >"$work/resolv.conf"
mkdir -p "$work/data" "$work/machine"

# Waits until something in namespace $1 listens on TCP $2:$3 (or 10 s).
wait_tcp() {
  for _ in $(seq 1 100); do
    if ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "lab: nothing answers on $2:$3" >&2
  return 1
}

service_args=(--data "$work/data" --config "$work/dizizadoruz.ini")
data_plane=(--data-plane)
if ! "$bin/dizizadoruz-service" --help 2>&1 | grep -q -- --data-plane; then
  echo "lab: this build's service has no --data-plane: connections come up but carry no traffic"
  data_plane=()
fi
ip netns exec "$line" "$bin/dizizadoruz-service" "${service_args[@]}" --seed-demo \
  --line-net 10.77.1 "${data_plane[@]}" --set "ipshowhost=$game_addr:18080" \
  >"$work/service.log" 2>&1 &
pids+=($!)
wait_tcp "$client" "$service_addr" 18080 || { cat "$work/service.log"; exit 1; }
wait_tcp "$client" "$line_addr" 1723 || { cat "$work/service.log"; exit 1; }

# Behind the line: the current-IP query (same store) and the game server's page.
ip netns exec "$game" "$bin/dizizadoruz-service" "${service_args[@]}" \
  --listen "$game_addr:18080" >"$work/ipquery.log" 2>&1 &
pids+=($!)
ip netns exec "$game" python3 "$root/scripts/labgame.py" "$game_addr" 8080 >"$work/game.log" 2>&1 &
pids+=($!)
wait_tcp "$game" "$game_addr" 18080 || { cat "$work/ipquery.log"; exit 1; }
wait_tcp "$game" "$game_addr" 8080 || { cat "$work/game.log"; exit 1; }

echo
echo "Lab up: service $service_addr:18080 (line namespace $line), lines $line_addr..10.77.1.34,"
echo "game server http://$game_addr:8080/ (namespace $game). Demo account: demo / demo123"
echo

in_client() { ip netns exec "$client" "$@"; }
whoami_game() { in_client curl -s --max-time 5 "http://$game_addr:8080/whoami" || echo "(no answer)"; }
# The current-IP query as the client asks it after connecting (the status
# panel shows its answer): "ip:<address>".
current_ip() {
  local p1 p2 first secstr
  p1=$(sed -n 's/^secstrpos1=\([0-9]*\).*/\1/p' "$work/dizizadoruz.ini")
  p2=$(sed -n 's/^secstrpos2=\([0-9]*\).*/\1/p' "$work/dizizadoruz.ini")
  first=$(printf '%s' demo | md5sum | cut -c$((p1 + 1))-$((p1 + 6)))
  secstr=$(printf '%s' "$first" | md5sum | cut -c$((p2 + 1))-$((p2 + 6)))
  in_client curl -s --max-time 5 -d "secstr=$secstr&UserID=demo&appname=kwnet&appversion=2.0" \
    "http://$game_addr:18080/sysadmin/useradmin/ipshowkw02.php" || echo "(no answer)"
}

if [ "$headless" -eq 1 ]; then
  failures=0
  check() {  # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; failures=$((failures + 1)); fi
  }
  routes_before=$(ip -n "$client" route show)
  before=$(whoami_game)
  echo "before connecting, the game server sees: $before"
  echo "before connecting, the current-IP query answers: $(current_ip)"

  printf 'demo123\n' >"$work/password"
  chmod 600 "$work/password"
  DIZIZADORUZ_RESOLV_CONF=$work/resolv.conf DIZIZADORUZ_MACHINE_DIR=$work/machine \
    XDG_CONFIG_HOME=$work/user ip netns exec "$client" "$bin/dizizadoruz-dial" \
    --line "$line_addr" --user demo --password-file "$work/password" >"$work/dial.out" 2>&1 &
  dial=$!
  pids+=($dial)
  for _ in $(seq 1 300); do
    grep -qE '^(connected|failed)' "$work/dial.out" && break
    kill -0 "$dial" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/dial.out"
  if ! grep -q '^connected' "$work/dial.out"; then
    echo "lab: the dial did not connect"; cat "$work/service.log"; exit 1
  fi
  check "ping the game server through the line" in_client ping -q -c 3 -i 0.2 -W 2 "$game_addr"
  check "fetch the game server's page" in_client curl -sf --max-time 5 -o "$work/page.html" \
    "http://$game_addr:8080/"
  check "the connection's adapter carries the default route" \
    bash -c "ip -n '$client' route show default | grep -q dzvpn"
  seen=$(whoami_game)
  echo "connected, the game server sees: $seen"
  check "the game server sees the line's exit address $line_addr" [ "$seen" = "$line_addr" ]
  shown=$(current_ip)
  echo "connected, the current-IP query answers: $shown"
  check "the status panel's current IP is the exit address" [ "$shown" = "ip:$line_addr" ]

  kill -TERM "$dial"
  wait "$dial" 2>/dev/null || true
  tail -n 1 "$work/dial.out"
  after=$(whoami_game)
  echo "hung up, the game server sees: $after"
  check "after hanging up the direct path is back" [ "$after" = "$before" ]
  check "the client's routes are as before" [ "$(ip -n "$client" route show)" = "$routes_before" ]
  echo
  [ "$failures" -eq 0 ] && echo "lab: all checks passed" || echo "lab: $failures check(s) failed"
  [ "$failures" -eq 0 ]
  exit
fi

# The GUI client, with a helper of the lab's own in the client namespace.
client_user=""
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then client_user=$SUDO_USER; fi
socket=$socket_dir/helper.sock
mkdir -p "$socket_dir"
helper_args=(--socket "$socket" --journal-dir "$work/machine/clients")
if [ -n "$client_user" ]; then helper_args+=(--gid "$(id -g "$client_user")"); fi
DIZIZADORUZ_RESOLV_CONF=$work/resolv.conf DIZIZADORUZ_MACHINE_DIR=$work/machine \
  ip netns exec "$client" "$bin/dizizadoruz-helper" "${helper_args[@]}" >"$work/helper.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "lab: the helper did not start"; cat "$work/helper.log"; exit 1; }

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the client under Xvfb (:98)."
  Xvfb :98 -screen 0 1280x800x24 >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:98
  sleep 1
fi
echo "Log in as demo / demo123, connect, and watch the status panel show $line_addr."
echo "From another terminal: sudo ip netns exec $client curl http://$game_addr:8080/"
common_env=(DIZIZADORUZ_CONFIG="$work/dizizadoruz.ini" DIZIZADORUZ_HELPER_SOCKET="$socket"
  DIZIZADORUZ_RESOLV_CONF="$work/resolv.conf")
# Only the display variables that are set: an empty one sends Qt looking for it.
for v in DISPLAY WAYLAND_DISPLAY; do [ -n "${!v:-}" ] && common_env+=("$v=${!v}"); done
if [ -n "$client_user" ]; then
  home=$(getent passwd "$client_user" | cut -d: -f6)
  ip netns exec "$client" sudo -u "$client_user" env HOME="$home" "${common_env[@]}" \
    XAUTHORITY="${XAUTHORITY:-$home/.Xauthority}" XDG_RUNTIME_DIR="/run/user/$(id -u "$client_user")" \
    "$bin/dizizadoruz" || true
else
  ip netns exec "$client" env "${common_env[@]}" DIZIZADORUZ_MACHINE_DIR="$work/machine" \
    "$bin/dizizadoruz" || true
fi
