#!/usr/bin/env bash
# The lab's three network namespaces (as root):
#
#   scripts/labnet.sh up|down [prefix]      (prefix: dzlab unless given)
#
#   <prefix>-client  dzc0 10.77.0.2/24; routes 10.77.1.0/24 and default via
#                    10.77.0.1 (nothing more specific to the game network, so
#                    a connection's default route captures it)
#   <prefix>-line    dzl0 10.77.0.1/24 towards the client; the line addresses
#                    10.77.1.11 to 10.77.1.34 on lo; dzl1 10.77.2.1/24
#                    towards the game server; forwards IPv4
#   <prefix>-game    dzg0 10.77.2.2/24, default via 10.77.2.1
#
# "up" is idempotent: what exists already is left as it is, what is missing is
# made. "down" ends what still runs in the three namespaces and deletes them
# (with their links); nothing outside them is touched.
set -euo pipefail

action=${1:-}
prefix=${2:-dzlab}
case "$prefix" in
  *[!a-z0-9]*|"") echo "labnet: the prefix is lower-case letters and digits: $prefix" >&2; exit 2 ;;
esac
[ "${#prefix}" -le 20 ] || { echo "labnet: the prefix is at most 20 characters" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then echo "labnet: run as root" >&2; exit 1; fi

client=$prefix-client
line=$prefix-line
game=$prefix-game

has_ns() { ip netns list | awk '{print $1}' | grep -qx "$1"; }
has_link() { ip -n "$1" link show "$2" >/dev/null 2>&1; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

up() {
  for ns in "$client" "$line" "$game"; do
    has_ns "$ns" || ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  has_link "$client" dzc0 || ip link add dzc0 netns "$client" type veth peer name dzl0 netns "$line"
  has_link "$line" dzl1 || ip link add dzl1 netns "$line" type veth peer name dzg0 netns "$game"

  ip -n "$client" addr replace 10.77.0.2/24 dev dzc0
  ip -n "$client" link set dzc0 up
  ip -n "$client" route replace 10.77.1.0/24 via 10.77.0.1 dev dzc0
  ip -n "$client" route replace default via 10.77.0.1 dev dzc0

  ip -n "$line" addr replace 10.77.0.1/24 dev dzl0
  ip -n "$line" addr replace 10.77.2.1/24 dev dzl1
  ip -n "$line" link set dzl0 up
  ip -n "$line" link set dzl1 up
  local batch=""
  for host in $(seq 11 34); do batch+="addr replace 10.77.1.$host/32 dev lo"$'\n'; done
  printf '%s' "$batch" | ip -n "$line" -batch -
  in_ns "$line" sysctl -qw net.ipv4.ip_forward=1

  ip -n "$game" addr replace 10.77.2.2/24 dev dzg0
  ip -n "$game" link set dzg0 up
  ip -n "$game" route replace default via 10.77.2.1 dev dzg0
}

down() {
  for ns in "$client" "$line" "$game"; do
    has_ns "$ns" || continue
    # What still runs there was started for the lab: end it, then the namespace.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for ns in "$client" "$line" "$game"; do
    has_ns "$ns" || continue
    for _ in $(seq 1 20); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns"
  done
}

case "$action" in
  up) up ;;
  down) down ;;
  *) echo "usage: scripts/labnet.sh up|down [prefix]" >&2; exit 2 ;;
esac
