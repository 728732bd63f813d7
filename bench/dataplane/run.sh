#!/usr/bin/env bash
# The data-plane benchmark (as root): in one run, in network namespaces of its
# own (scripts/labnet.sh with the prefix below), measures four paths from the
# client namespace to the game server behind the line namespace:
#
#   direct     the veth path, routed by the line namespace
#   ours       the stand-in service with --data-plane in the line namespace,
#              dizizadoruz-dial in the client namespace
#   openvpn    OpenVPN 2.6 peer to peer over UDP, TLS with certificates made
#              here (peer fingerprints), AES-256-GCM, no kernel offload
#   wireguard  wireguard-go on both ends, keys made here with wg
#
# Every tunnel's packets leave the line namespace with source NAT (nftables),
# as ours do. Per path: ping at 5 ms intervals (per-echo times -> median and
# p99) and iperf3 TCP throughput; bench/dataplane/report.py prints the table,
# the added RTT over direct and the ratios against the better peer.
#
#   bench/dataplane/run.sh [--count N] [--interval S] [--time S] [--reps N]
#                          [--paths direct,ours,openvpn,wireguard]
#                          [--build-dir DIR] [--no-build] [--prefix NAME]
#                          [--keep DIR]
#
# Defaults: 1000 echoes 0.005 s apart, iperf3 for 5 s, 1 repetition. A quick
# run: --count 200 --time 2. A path that cannot be set up is reported as not
# measured and the others go on. --keep DIR keeps the raw results and the
# programs' logs there.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

count=1000
interval=0.005
duration=5
reps=1
paths=direct,ours,openvpn,wireguard
build=1
build_dir=build
prefix=dzbench
keep=""
need() { [ "$2" -ge 2 ] || { echo "bench: $1 needs a value" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    --count) need "$1" $#; count=$2; shift ;;
    --interval) need "$1" $#; interval=$2; shift ;;
    --time) need "$1" $#; duration=$2; shift ;;
    --reps) need "$1" $#; reps=$2; shift ;;
    --paths) need "$1" $#; paths=$2; shift ;;
    --build-dir) need "$1" $#; build_dir=$2; shift ;;
    --prefix) need "$1" $#; prefix=$2; shift ;;
    --keep) need "$1" $#; keep=$2; shift ;;
    --no-build) build=0 ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
for n in "$count" "$duration" "$reps"; do
  case "$n" in ''|*[!0-9]*|0) echo "bench: counts and times are positive whole numbers: $n" >&2; exit 2 ;; esac
done
case "$interval" in ''|*[!0-9.]*) echo "bench: --interval is seconds, e.g. 0.005" >&2; exit 2 ;; esac
case "$prefix" in
  ""|*[!a-z0-9]*) echo "bench: the prefix is lower-case letters and digits: $prefix" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then echo "bench: run as root" >&2; exit 1; fi
case "$build_dir" in /*) ;; *) build_dir=$root/$build_dir ;; esac
bin=$build_dir/bin

if [ "$build" -eq 1 ]; then
  scripts/install-deps.sh --bench
  scripts/build-targets.sh "$build_dir" RelWithDebInfo dizizadoruz-service dizizadoruz-dial
fi

client=$prefix-client
line=$prefix-line
game=$prefix-game
game_addr=10.77.2.2

work=$(mktemp -d /tmp/dzbench.XXXXXX)
results=$work/results
mkdir -p "$results"
pids=()      # everything started here, ended at exit
path_pids=() # what the current path started, ended when it is done
cleanup() {
  trap - EXIT INT TERM
  stop_path
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$root/scripts/labnet.sh" down "$prefix" || true
  if [ -n "$keep" ]; then
    mkdir -p "$keep/logs" && cp -r "$results"/. "$keep"/ && cp "$work"/*.log "$work"/*.setup "$keep/logs/" 2>/dev/null || true
  fi
  rm -rf "$work"
}
stop_path() {
  for pid in "${path_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${path_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  path_pids=()
  ip netns exec "$line" nft delete table ip dzbench 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
# Starts a command in a namespace for the current path; its log is $work/$name.log.
start() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"$work/$name.log" 2>&1 &
  path_pids+=($!)
}
# Waits up to $2 tenths of a second for command $3... to succeed.
wait_for() {
  local what=$1 tenths=$2
  shift 2
  for _ in $(seq 1 "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "  $what did not come up" >&2
  return 1
}
# The line namespace's source NAT for a tunnel's client network.
snat() {
  printf 'table ip dzbench {\n chain post {\n  type nat hook postrouting priority 100;\n  ip saddr %s oifname "dzl1" snat to %s\n }\n}\n' \
    "$1" "$2" | in_ns "$line" nft -f -
}

"$root/scripts/labnet.sh" down "$prefix" >/dev/null 2>&1 || true
"$root/scripts/labnet.sh" up "$prefix"
ip netns exec "$game" iperf3 -s -B "$game_addr" >"$work/iperf-server.log" 2>&1 &
pids+=($!)
wait_for "the iperf3 server" 50 in_ns "$game" bash -c "exec 3<>/dev/tcp/$game_addr/5201"

# Measures the current path as $1: a warm-up, then per repetition the echoes
# and a TCP run.
measure() {
  local name=$1
  in_ns "$client" ping -q -c 20 -i 0.01 -W 1 "$game_addr" >/dev/null 2>&1 || true
  for rep in $(seq 1 "$reps"); do
    echo "  $name: $count echoes every ${interval}s, run $rep"
    in_ns "$client" ping -c "$count" -i "$interval" -W 1 "$game_addr" >"$results/$name.$rep.ping" 2>&1 || true
    echo "  $name: TCP for ${duration}s, run $rep"
    in_ns "$client" iperf3 -c "$game_addr" -t "$duration" -J >"$results/$name.$rep.iperf.json" 2>&1 || true
  done
}
failed() {
  echo "  $1 not measured: $2"
  echo "$2" >"$results/$1.failed"
}

setup_direct() { :; }

setup_ours() {
  if ! "$bin/dizizadoruz-service" --help 2>&1 | grep -q -- --data-plane; then
    echo "this build's service has no --data-plane"
    return 1
  fi
  mkdir -p "$work/ours"
  start service "$line" "$bin/dizizadoruz-service" --data "$work/ours/data" --seed-demo \
    --line-net 10.77.1 --data-plane --listen 10.77.0.1:18080
  wait_for "the service" 100 in_ns "$client" bash -c "exec 3<>/dev/tcp/10.77.1.11/1723" ||
    { tail -n 5 "$work/service.log"; return 1; }
  printf 'demo123\n' >"$work/ours/password"
  chmod 600 "$work/ours/password"
  start dial "$client" env DIZIZADORUZ_MACHINE_DIR="$work/ours/machine" \
    XDG_CONFIG_HOME="$work/ours/user" DIZIZADORUZ_RESOLV_CONF="$work/ours/resolv.conf" \
    "$bin/dizizadoruz-dial" --line 10.77.1.11 --user demo --password-file "$work/ours/password"
  wait_for "the dial" 300 grep -qE '^(connected|failed)' "$work/dial.log" || true
  if ! grep -q '^connected' "$work/dial.log"; then
    echo "the dial did not connect: $(head -c 300 "$work/dial.log")"
    return 1
  fi
}

setup_openvpn() {
  command -v openvpn >/dev/null && command -v openssl >/dev/null ||
    { echo "openvpn or openssl is missing"; return 1; }
  local d=$work/openvpn
  mkdir -p "$d"
  for side in server client; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=dzbench-$side" -keyout "$d/$side.key" -out "$d/$side.crt" >/dev/null 2>&1 ||
      { echo "openssl could not make a certificate"; return 1; }
  done
  fp() { openssl x509 -in "$1" -noout -fingerprint -sha256 | cut -d= -f2; }
  local common=(--dev dzovpn --dev-type tun --proto udp --disable-dco --data-ciphers AES-256-GCM
    --cipher AES-256-GCM --verb 3)
  snat 10.98.0.0/24 10.77.1.12 || return 1
  start openvpn-line "$line" openvpn "${common[@]}" --local 10.77.1.12 --lport 1194 \
    --ifconfig 10.98.0.1 10.98.0.2 --tls-server --dh none --cert "$d/server.crt" \
    --key "$d/server.key" --peer-fingerprint "$(fp "$d/client.crt")"
  start openvpn-client "$client" openvpn "${common[@]}" --remote 10.77.1.12 1194 --nobind \
    --ifconfig 10.98.0.2 10.98.0.1 --tls-client --cert "$d/client.crt" --key "$d/client.key" \
    --peer-fingerprint "$(fp "$d/server.crt")" --route 10.77.2.0 255.255.255.0 10.98.0.1
  wait_for "OpenVPN" 200 grep -q "Initialization Sequence Completed" "$work/openvpn-client.log" ||
    { tail -n 5 "$work/openvpn-client.log" "$work/openvpn-line.log"; return 1; }
}

setup_wireguard() {
  command -v wireguard-go >/dev/null && command -v wg >/dev/null ||
    { echo "wireguard-go or wg is missing"; return 1; }
  local d=$work/wireguard
  mkdir -p "$d"
  (umask 077 && wg genkey >"$d/line.key" && wg genkey >"$d/client.key") || return 1
  wg pubkey <"$d/line.key" >"$d/line.pub" && wg pubkey <"$d/client.key" >"$d/client.pub" || return 1
  snat 10.97.0.0/24 10.77.1.13 || return 1
  # Distinct names: wireguard-go's control sockets share one folder.
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  start wg-line "$line" wireguard-go -f dzwgl
  start wg-client "$client" wireguard-go -f dzwgc
  wait_for "wireguard-go" 50 ip -n "$line" link show dzwgl || return 1
  wait_for "wireguard-go" 50 ip -n "$client" link show dzwgc || return 1
  in_ns "$line" wg set dzwgl listen-port 51820 private-key "$d/line.key" \
    peer "$(cat "$d/client.pub")" allowed-ips 10.97.0.2/32 &&
    ip -n "$line" addr add 10.97.0.1/24 dev dzwgl &&
    ip -n "$line" link set dzwgl up &&
    in_ns "$client" wg set dzwgc private-key "$d/client.key" peer "$(cat "$d/line.pub")" \
      endpoint 10.77.1.13:51820 allowed-ips 10.97.0.0/24,10.77.2.0/24 &&
    ip -n "$client" addr add 10.97.0.2/24 dev dzwgc &&
    ip -n "$client" link set dzwgc up &&
    ip -n "$client" route add 10.77.2.0/24 dev dzwgc
}

for name in direct ours openvpn wireguard; do
  case ",$paths," in *",$name,"*) ;; *) continue ;; esac
  echo "== $name =="
  # In this shell (not a subshell), so the path's processes are known to stop_path.
  if setup_$name >"$work/$name.setup" 2>&1; then
    cat "$work/$name.setup"
    measure "$name"
  else
    failed "$name" "$(tail -n 3 "$work/$name.setup" | tr '\n' ' ')"
  fi
  stop_path
  # Whatever a tunnel left in the client namespace goes with it.
  for dev in dzwgc dzovpn; do ip -n "$client" link del "$dev" 2>/dev/null || true; done
  ip -n "$client" route replace default via 10.77.0.1 dev dzc0
  ip -n "$client" route del 10.77.2.0/24 2>/dev/null || true
done

echo
python3 "$root/bench/dataplane/report.py" "$results"
