#!/usr/bin/env bash
# Runs a command with DISPLAY set to a private virtual screen (Xvfb), removed
# when the command ends. Usage: with_xvfb.sh <command> [args...]
set -uo pipefail
command -v Xvfb >/dev/null || { echo "with_xvfb: Xvfb is missing (scripts/setup)"; exit 1; }
work=$(mktemp -d)
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "with_xvfb: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
DISPLAY=":$(cat "$work/display")" "$@" </dev/null
