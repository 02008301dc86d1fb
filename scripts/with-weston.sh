#!/usr/bin/env bash
# Runs a command with Qt on a headless Wayland compositor of its own:
#   bash scripts/with-weston.sh build/bin/tst_wayland_e2e
# weston's headless backend with its desktop shell and one 1024x768 output, in a runtime
# folder of its own; with the pixman renderer and --debug so that weston-screenshooter can
# take the compositor's picture (the kiosk shell gives it none). WAYLAND_DISPLAY, XDG_RUNTIME_DIR and QT_QPA_PLATFORM
# are set for the command; the compositor stops with it.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: scripts/with-weston.sh COMMAND [ARGUMENTS...]" >&2; exit 2; }
command -v weston >/dev/null || { echo "with-weston.sh: weston is not installed (scripts/setup.sh)" >&2; exit 1; }

runtime=$(mktemp -d "${TMPDIR:-/tmp}/vimorella-wayland.XXXXXX")
chmod 700 "$runtime"
weston_pid=
cleanup() {
  if [ -n "$weston_pid" ]; then
    kill "$weston_pid" 2>/dev/null || true
    wait "$weston_pid" 2>/dev/null || true
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --use-pixman --shell=desktop-shell.so \
  --socket=wayland-vimorella --width="${VIMORELLA_WESTON_WIDTH:-1024}" \
  --height="${VIMORELLA_WESTON_HEIGHT:-768}" --debug --idle-time=0 >"$runtime/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 400); do
  [ -S "$runtime/wayland-vimorella" ] && break
  kill -0 "$weston_pid" 2>/dev/null || { cat "$runtime/weston.log" >&2; echo "with-weston.sh: weston did not start" >&2; exit 1; }
  sleep 0.05
done
[ -S "$runtime/wayland-vimorella" ] || { echo "with-weston.sh: weston made no socket" >&2; exit 1; }

# Without decorations of Qt's own, a full-screen window's content starts at the output's corner.
export XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=wayland-vimorella QT_QPA_PLATFORM=wayland \
  QT_WAYLAND_DISABLE_WINDOWDECORATION=1
status=0
"$@" || status=$?
exit "$status"
