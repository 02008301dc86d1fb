#!/usr/bin/env bash
# Runs a command cut off from every other process on this machine, the way the tests run:
#   bash scripts/isolated.sh build/bin/tst_tethering [test function...]
# - in a network namespace of its own with only loopback up, so the fixed discovery ports
#   of the tests and of the program (and LocalSend's 53317) meet nobody else's: not another
#   checkout's tests, not a benchmark, not the program started by hand;
# - under an X server of its own (Xvfb, 1920x1080x24) that picks its display number itself
#   (-displayfd), so two runs started at the same moment never take the same one, and
#   listens only on the namespace's own abstract socket: no socket file in /tmp/.X11-unix
#   that another run's server could replace;
# - with settings and data in a temporary folder instead of the user's own.
# Where no namespace can be made (not root, and user namespaces not allowed), it says so
# and runs in this machine's network.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
[ $# -gt 0 ] || { echo "usage: scripts/isolated.sh COMMAND [ARGUMENTS...]" >&2; exit 2; }

if [ "${VIMORELLA_ISOLATED:-}" != namespace ]; then
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net); else ns=(unshare --map-root-user --net); fi
  if ! command -v ip >/dev/null; then
    why="'ip' (iproute2) is missing to bring loopback up"
  elif "${ns[@]}" true 2>/dev/null; then
    VIMORELLA_ISOLATED=namespace exec "${ns[@]}" bash "$0" "$@"
  else
    why="'${ns[*]}' is not allowed here"
  fi
  echo "isolated.sh: no network namespace of its own ($why): running in this machine's" \
    "network, where other test runs or the program on 127.0.0.1 can meet this one" >&2
else
  ip link set lo up
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vimorella-run.XXXXXX")
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -nolisten unix 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
# The server writes its display number once it takes connections.
for _ in $(seq 400); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; echo "isolated.sh: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$tmp/display" ] || { echo "isolated.sh: Xvfb gave no display number" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

status=0
"$@" || status=$?
exit "$status"
