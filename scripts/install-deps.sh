#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, runs and tests with.
# Safe to run again: packages already present are left alone.
#
#   scripts/install-deps.sh [--lab] [--bench] [PACKAGE...]
#
# --lab adds what the lab demo (scripts/lab.sh) runs; --bench what the
# data-plane benchmark (bench/dataplane/run.sh) runs its peers with; further
# arguments are Debian package names installed as well.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config clang-format
  qt6-base-dev qt6-base-dev-tools libqt6network6 libgl-dev
  libopencc-dev opencc
  libnl-3-dev libnl-route-3-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  libsodium-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 iputils-ping procps python3-minimal nftables
  lintian
  xvfb xauth fonts-wqy-zenhei
  libxcb1-dev libxcb-xtest0-dev
)

LAB_PACKAGES=(nftables iperf3 python3 curl)
BENCH_PACKAGES=(nftables iperf3 python3 openvpn openssl wireguard-go wireguard-tools ethtool)
for a in "$@"; do
  case "$a" in
    --lab) PACKAGES+=("${LAB_PACKAGES[@]}") ;;
    --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    -*) echo "install-deps: unknown switch $a" >&2; exit 2 ;;
    *[!a-z0-9.+-]*) echo "install-deps: not a package name: $a" >&2; exit 2 ;;
    *) PACKAGES+=("$a") ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
