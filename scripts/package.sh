#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it:
#   - lintian reports no errors;
#   - dpkg installs it (into a scratch root, so this machine is left alone);
#   - the installed helper starts and listens (in a network namespace of its
#     own), and the client starts from the desktop entry's command.
# Usage: scripts/package.sh [build-dir]   (the package lands in <build-dir>/package)
# Exit 77 when a tool it needs is missing (the test runner reports a skip).
set -euo pipefail
dir=${1:-}
cd "$(dirname "$0")/.."
dir=$(cd "${dir:-build}" && pwd)

for tool in cpack dpkg dpkg-deb lintian unshare; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

rm -f "$dir"/package/dizizadoruz_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/package/dizizadoruz_*.deb)
echo "package: $deb"

echo "== lintian =="
lrc=0
lout=$(lintian --fail-on error "$deb" 2>&1) || lrc=$?
printf '%s\n' "$lout" | grep -v "running with root privileges" || true
if [ "$lrc" -ne 0 ]; then
  echo "lintian reports errors"
  exit 1
fi

echo "== install into a scratch root =="
root=$(mktemp -d)
helper=""
cleanup() {
  if [ -n "$helper" ]; then kill "$helper" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc" "$root/home"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# Dependencies are this machine's packages, not the scratch root's.
dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
  --log=/dev/null -i "$deb" >"$root/dpkg.log" 2>&1 || { cat "$root/dpkg.log"; exit 1; }
for f in usr/bin/dizizadoruz usr/sbin/dizizadoruz-helper \
  lib/systemd/system/dizizadoruz-helper.service usr/share/applications/dizizadoruz.desktop \
  usr/share/icons/hicolor/scalable/apps/dizizadoruz.svg \
  usr/share/metainfo/io.github.dizizadoruz.metainfo.xml etc/dizizadoruz/dizizadoruz.ini; do
  [ -e "$root/$f" ] || { echo "missing after installation: /$f"; exit 1; }
done

# Everything the installed programs keep goes into the scratch root.
export DIZIZADORUZ_MACHINE_DIR="$root/var/lib/dizizadoruz"
export XDG_CONFIG_HOME="$root/home/.config"
export DIZIZADORUZ_CONFIG="$root/etc/dizizadoruz/dizizadoruz.ini"

echo "== the installed helper starts =="
if [ "$(id -u)" -eq 0 ]; then
  unshare -n "$root/usr/sbin/dizizadoruz-helper" --socket "$root/run/dizizadoruz/helper.sock" \
    --journal-dir "$root/var/lib/dizizadoruz/clients" 2>"$root/helper.log" &
  helper=$!
  for _ in $(seq 1 100); do
    [ -S "$root/run/dizizadoruz/helper.sock" ] && break
    sleep 0.05
  done
  [ -S "$root/run/dizizadoruz/helper.sock" ] || { cat "$root/helper.log"; exit 1; }
  kill "$helper"
  wait "$helper" || true
  helper=""
else
  echo "(not root: the helper is not started)"
fi

echo "== the installed client starts from its desktop entry =="
cmd=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/dizizadoruz.desktop")
rc=0
PATH="$root/usr/bin:$PATH" QT_QPA_PLATFORM=offscreen timeout 5 sh -c "exec $cmd" \
  >"$root/client.log" 2>&1 || rc=$?
# Still running after 5 seconds (ended by timeout) is a client that started.
if [ "$rc" -ne 124 ] && [ "$rc" -ne 0 ]; then
  echo "the installed client ended with $rc"
  cat "$root/client.log"
  exit 1
fi

echo "== removal =="
dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
  --log=/dev/null --purge dizizadoruz >"$root/dpkg.log" 2>&1 || { cat "$root/dpkg.log"; exit 1; }
[ ! -e "$root/usr/bin/dizizadoruz" ] || { echo "the client is left after removal"; exit 1; }
echo "package check passed"
