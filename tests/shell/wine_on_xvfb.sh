#!/usr/bin/env bash
# Runs a Windows program under wine on a private virtual screen (Xvfb).
# Usage: wine_on_xvfb.sh <wine> <program.exe> [args...]
#
# Wine's desktop belongs to the wine server and takes its display when it is
# started; a server that earlier tests started without a display cannot make
# windows on a screen. So the prefix's server is restarted with DISPLAY set
# for this run and restarted again without it afterwards, both times through
# scripts/wine-env, which starts it detached from this script's pipes so that
# ctest never waits on it. Nothing else may run under wine meanwhile (ctest:
# RUN_SERIAL).
set -uo pipefail
command -v Xvfb >/dev/null || { echo "wine_on_xvfb: Xvfb is missing (scripts/setup)"; exit 1; }
wine=$1
shift
repo=$(cd "$(dirname "$0")/../.." && pwd)

restart_wine() {
  wineserver -k </dev/null >/dev/null 2>&1
  wineserver -w </dev/null >/dev/null 2>&1
  # shellcheck source=../../scripts/wine-env
  . "$repo/scripts/wine-env"
}

work=$(mktemp -d)
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
finish() {
  unset DISPLAY
  restart_wine
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "wine_on_xvfb: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"
restart_wine
"$wine" "$@" </dev/null
