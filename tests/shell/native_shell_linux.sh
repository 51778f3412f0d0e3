#!/usr/bin/env bash
# The console's native window shell on Linux, as a person would see it: a
# virtual screen (Xvfb) with a window manager (openbox), a private session bus
# standing in for the desktop's, and the real console program.
#
#   tests/shell/native_shell_linux.sh <console binary> [screenshot folder] [tray watcher]
#
# Checks: a run without a usable display fails with a dated line and 1; the
# window opens titled "Corvane 控制台", 940x660, centred, at least
# 780x540, showing the page with its sign-in card (screenshot pixels); with a
# tray host on the bus (the stand-in watcher) closing and minimising hide it; a message that does not unseal changes nothing; a
# second launch exits 0 at once and brings the window back; the tray item is
# on the session bus with its title, image and menu, whose "显示主窗口" shows
# the window and whose "退出 Corvane" ends the process with status 0 within
# 3 s, even with a sign-in hanging on a server that never answers. Without a
# tray host minimising leaves an ordinary minimised window and closing ends
# the process with status 0.
# Prints "N passed, N failed" and exits non-zero on any failure.
set -uo pipefail

if [ "${1:-}" != "--inner" ]; then
  for tool in Xvfb openbox xdotool xprop xwininfo import convert gdbus dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "native shell test: $tool is missing (scripts/setup)"; exit 1; }
  done
  exec timeout -k 10 240 dbus-run-session -- "$0" --inner "$@"
fi
shift
CONSOLE=$(readlink -f "$1")
SHOTS=${2:-}
WATCHER=${3:-$(dirname "$CONSOLE")/tray_watcher}
HERE=$(cd "$(dirname "$0")" && pwd)
CSS="$HERE/../../src/console/web/style.css"
TITLE="Corvane 控制台"
SCREEN_W=1280
SCREEN_H=800

passed=0
failed=0
check() {  # check "<what>" <command...>
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   - $what"
  else
    failed=$((failed + 1))
    echo "FAIL - $what"
  fi
}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A private configuration, so the single-instance name is this run's own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CACHE_HOME="$work/cache" ProgramData="$work/programdata" CORVANE_KEY_DIR="$work/keys"
export XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 "${SCREEN_W}x${SCREEN_H}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

# Polls a condition for up to $1 seconds.
within() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    "$@" && return 0
    sleep 0.3
  done
  "$@"
}

mapped() { xwininfo -id "$WID" 2>/dev/null | grep -q "Map State: IsViewable"; }
unmapped() { ! mapped; }
alive() { kill -0 "$CPID" 2>/dev/null; }
gone() { ! alive; }

# A run that cannot open its display fails with a dated error line and 1.
XDG_CONFIG_HOME="$work/config-nodisplay" DISPLAY=:65000 timeout 20 "$CONSOLE" \
  >/dev/null 2>"$work/nodisplay.err"
check "a failing run exits with status 1" test $? -eq 1
check "a failing run writes one dated error line" \
  grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .+' "$work/nodisplay.err"

# A desktop with a tray: its host's watcher on the bus before the console.
watcher_on_bus() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}
"$WATCHER" >"$work/watcher.out" 2>&1 &
WATCHER_PID=$!
pids+=($WATCHER_PID)
check "the stand-in tray host is on the session bus" within 10 watcher_on_bus

"$CONSOLE" >"$work/console.out" 2>"$work/console.err" &
CPID=$!
pids+=($CPID)

find_window() {
  WID=$(xdotool search --onlyvisible --class corvane-console 2>/dev/null | head -n 1)
  [ -n "$WID" ]
}
check "the window opens" within 30 find_window
if [ -z "${WID:-}" ]; then
  echo "console stderr:"; cat "$work/console.err"
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
fi

check "the title is \"$TITLE\"" test "$(xdotool getwindowname "$WID")" = "$TITLE"
geometry() { xwininfo -id "$WID" | awk -v k="$1" -F: '$1 ~ k {gsub(/ /, "", $2); print $2}'; }
check "the page area is 940x660" test "$(geometry Width)x$(geometry Height)" = "940x660"
# The window manager's frame sits around the page area; its top-left corner is
# where centring put it.
frame_x=$(( $(geometry "Absolute upper-left X") ))
frame_y=$(( $(geometry "Absolute upper-left Y") ))
centred() {
  local fx fy
  fx=$(xwininfo -id "$WID" -frame | awk -F: '/Absolute upper-left X/ {print $2}' | tr -d ' ')
  fy=$(xwininfo -id "$WID" -frame | awk -F: '/Absolute upper-left Y/ {print $2}' | tr -d ' ')
  local cx=$(( frame_x + 470 )) cy=$(( frame_y + 330 ))
  # The page's centre within a frame's thickness of the screen's centre.
  [ $(( cx - SCREEN_W / 2 )) -le 30 ] && [ $(( SCREEN_W / 2 - cx )) -le 30 ] &&
    [ $(( cy - SCREEN_H / 2 )) -le 30 ] && [ $(( SCREEN_H / 2 - cy )) -le 30 ] && [ -n "$fx$fy" ]
}
check "the window is centred on the screen" centred
check "the minimum size is 780x540" \
  bash -c "xprop -id $WID WM_NORMAL_HINTS | grep -q 'minimum size: 780 by 540'"

# ---- The page ----
css_colour() { sed -n "s/^ *--$1: *\(#[0-9a-fA-F]\{6\}\);.*/\1/p" "$CSS" | head -n 1; }
BG=$(css_colour bg)
PANEL=$(css_colour bg-panel)
ACCENT=$(css_colour accent)
shot() { import -window root "$work/shot.png" 2>/dev/null; }
# Pixels of one colour inside the page area.
count() {
  convert "$work/shot.png" -crop "940x660+${frame_x}+${frame_y}" +repage -fuzz 2% \
    -fill black +opaque "$1" -fill white -opaque "$1" -format "%[fx:round(mean*w*h)]" info:
}
pixel() {  # colour at x,y of the page area as #rrggbb
  convert "$work/shot.png" -format "#%[hex:p{$(( frame_x + $1 )),$(( frame_y + $2 ))}]" info: |
    cut -c1-7 | tr 'A-F' 'a-f'
}
# The sign-in card: the page's background at the corner, a large area of the
# card's panel colour, and the accent of the sign-in button. Both views start
# hidden, so the card shows only once the page's start-up call has gone through
# the bridge to the back end and its answer has come back.
sign_in_card() {
  shot || return 1
  [ "$(pixel 8 8)" = "${BG,,}" ] && [ "$(count "$PANEL")" -gt 50000 ] &&
    [ "$(count "$ACCENT")" -gt 3000 ]
}
check "the page shows the sign-in card (served, scripted and answered through the bridge)" \
  within 30 sign_in_card
if [ -n "$SHOTS" ]; then mkdir -p "$SHOTS" && cp "$work/shot.png" "$SHOTS/native-shell-sign-in.png"; fi

# ---- Hiding ----
xdotool windowactivate --sync "$WID" >/dev/null 2>&1
xdotool key alt+F4  # a real key press (XTEST), as the window manager sees it
check "closing (Alt+F4) hides the window" within 10 unmapped
check "the console keeps running after the close" alive

# ---- Single instance ----
instance_socket() { grep -ao "@com\.quillfen\.corvane\.console\.$(id -u)\.[0-9a-f]\{8\}" /proc/net/unix | head -n 1; }
SOCK=$(instance_socket)
check "the instance listens on the per-user abstract socket" test -n "$SOCK"
if [ -n "$SOCK" ]; then
  python3 - "${SOCK#@}" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("\0" + sys.argv[1])
s.sendall(b"\x00" * 24 + b"not sealed with the build key" + b"\x00" * 16)
s.close()
EOF
  sleep 1.5
  check "a message that does not unseal is dropped (window stays hidden)" unmapped
fi

start=$SECONDS
(cd /tmp && timeout 20 "$CONSOLE" --some-argument >"$work/second.out" 2>&1)
second_status=$?
check "a second launch exits with status 0" test "$second_status" -eq 0
check "a second launch ends at once" test $((SECONDS - start)) -le 5
check "the second launch brings the window back" within 10 mapped
focused() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$WID" ]; }
check "the window has the focus after the second launch" within 5 focused
check "the page is as it was (no reload: the card is still there)" sign_in_card

# ---- Minimise ----
xdotool windowminimize "$WID"
check "minimising hides the window" within 10 unmapped

# ---- Tray item on the session bus ----
bus_name=""
for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
             --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
  p=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null |
        sed -n 's/.*uint32 \([0-9]*\).*/\1/p')
  if [ "$p" = "$CPID" ]; then bus_name=$n; fi
done
item=""
if [ -n "$bus_name" ]; then
  item=$(gdbus introspect --session --dest "$bus_name" --object-path / --recurse 2>/dev/null |
         awk '/^ *node /{node=$2} /interface org.kde.StatusNotifierItem/{print node; exit}')
fi
check "the tray item is on the session bus" test -n "$item"
prop() {
  gdbus call --session --dest "$bus_name" --object-path "$item" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1" 2>/dev/null
}
if [ -n "$item" ]; then
  check "the tray item's title (its tooltip) is \"$TITLE\"" bash -c "[[ \"\$(cat)\" == *\"'$TITLE'\"* ]]" <<<"$(prop Title)"
  icon_dir=$(prop IconThemePath | grep -o "'/[^']*'" | tr -d "'")
  icon_name=$(prop IconName | grep -o "'[^']*'" | tr -d "'")
  icon_size() { identify -format '%wx%h' "$icon_dir/$icon_name.png" 2>/dev/null; }
  check "the tray image is the application icon's 64-pixel PNG" test "$(icon_size)" = "64x64"
  menu=$(prop Menu | grep -o "'/[^']*'" | tr -d "'")
  layout=$(gdbus call --session --dest "$bus_name" --object-path "$menu" \
             --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null)
  # Top-level entries in order: label or type of each.
  entries=$(grep -o "'label': <'[^']*'>\|'type': <'separator'>" <<<"$layout" |
            sed "s/'label': <'\(.*\)'>/\1/; s/'type': <'separator'>/---/" | paste -sd'|')
  check "the tray menu is 显示主窗口 / separator / 退出 Corvane" test "$entries" = "显示主窗口|---|退出 Corvane"
  item_id() { grep -o "([0-9]*, {[^}]*'label': <'$1'>" <<<"$layout" | grep -o '^([0-9]*' | tr -d '('; }
  click() {
    gdbus call --session --dest "$bus_name" --object-path "$menu" \
      --method com.canonical.dbusmenu.Event -- "$1" clicked '<0>' 0 >/dev/null
  }
  show_id=$(item_id "显示主窗口")
  quit_id=$(item_id "退出 Corvane")
  click "$show_id"
  check "the tray's 显示主窗口 shows the window" within 10 mapped
  check "the page survived hiding and showing" sign_in_card
  if [ -n "$SHOTS" ]; then cp "$work/shot.png" "$SHOTS/native-shell-shown-again.png"; fi

  # A sign-in to a server that takes the request and never answers: the
  # tray's quit does not wait for it.
  python3 - "$work/hung" <<'PY' &
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
open(sys.argv[1] + ".port", "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    line = c.recv(65536).split(b"\r\n", 1)[0].decode(errors="replace")
    with open(sys.argv[1] + ".log", "a") as f:
        f.write(line + "\n")
PY
  pids+=($!)
  within 5 test -s "$work/hung.port"
  xdotool windowactivate --sync "$WID" mousemove --window "$WID" 470 20 click 1
  xdotool key --delay 50 Tab
  xdotool type --delay 20 "http://127.0.0.1:$(cat "$work/hung.port")"
  xdotool key Tab && xdotool type --delay 20 "demo"
  xdotool key Tab && xdotool type --delay 20 "demo12345"
  xdotool key Tab space
  signing_in() { grep -q "^POST /api/auth/login " "$work/hung.log" 2>/dev/null; }
  check "the sign-in reaches the unanswering server" within 10 signing_in
  click "$quit_id"
  check "the tray's 退出 Corvane hides the window at once" within 2 unmapped
  check "the tray's 退出 Corvane ends the process within 3 s, the sign-in still hanging" \
    within 3 gone
  wait "$CPID"
  quit_status=$?
  check "the process exits with status 0 after quitting" test "$quit_status" -eq 0
  check "the instance name is released at quit" bash -c "! grep -aq '$SOCK\$' /proc/net/unix"
fi

# ---- SIGTERM (a session that ends) and SIGINT quit as the tray's quit does ----
for sig in TERM INT; do
  "$CONSOLE" >"$work/console-$sig.out" 2>>"$work/console.err" &
  CPID=$!
  pids+=($CPID)
  WID=""
  check "the window opens again (SIG$sig)" within 30 find_window
  kill -"$sig" "$CPID"
  check "SIG$sig hides the window at once" within 2 unmapped
  check "SIG$sig ends the process within 3 seconds" within 3 gone
  wait "$CPID"
  sig_status=$?
  check "the process exits with status 0 after SIG$sig" test "$sig_status" -eq 0
done

# ---- A desktop without a tray (stock GNOME) ----
kill "$WATCHER_PID"
watcher_gone() { ! watcher_on_bus; }
check "the tray host leaves the bus" within 10 watcher_gone
"$CONSOLE" >"$work/console-notray.out" 2>>"$work/console.err" &
CPID=$!
pids+=($CPID)
WID=""
check "the window opens without a tray host" within 30 find_window
iconic() { xprop -id "$WID" WM_STATE 2>/dev/null | grep -q "window state: Iconic"; }
xdotool windowminimize "$WID"
check "minimising without a tray leaves an ordinary minimised window" within 10 iconic
check "the console keeps running minimised" alive
xdotool windowactivate --sync "$WID" >/dev/null 2>&1
check "the minimised window comes back" within 10 mapped
xdotool key alt+F4
check "closing without a tray ends the process within 3 s" within 3 gone
wait "$CPID"
close_status=$?
check "the process exits with status 0 after the close" test "$close_status" -eq 0

if [ "$failed" -ne 0 ]; then
  echo "--- console stderr"; cat "$work/console.err"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
