#!/usr/bin/env bash
# The server's Debian package as an administrator meets it: its contents,
# control data and systemd unit, then installed with apt on this machine, the
# first account made with corvane-server user add, the server started as the
# unit starts it (as the user corvane-server with the unit's environment and
# command line — systemd need not run the machine) with the relay it runs, an
# agent bound to it and published through that relay, and finally purged.
#
#   tests/package/server_deb_test.sh DEB BUILD_DIR
#
# tests/package/systemd_test.sh runs the package under a real systemd.
#
# BUILD_DIR holds the agent and the test program demo_bind; frpc comes from
# build/tools/bin (scripts/build-frp). Runs as root, or through sudo. Refuses
# to run where corvane-server is installed already.
set -uo pipefail

deb=$(realpath "${1:?usage: server_deb_test.sh DEB BUILD_DIR}")
build=$(realpath "${2:?usage: server_deb_test.sh DEB BUILD_DIR}")
root=$(cd "$(dirname "$0")/../.." && pwd)
agent=$build/src/agent/agent
demo_bind=$build/tests/support/demo_bind
frpc=$root/build/tools/bin/frpc
unit=/lib/systemd/system/corvane-server.service
data=/var/lib/corvane-server

. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
server_pid=""
agent_pid=""
installed=0
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null; fi
  if [ -n "$server_pid" ]; then $SUDO kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  if [ "$installed" = 1 ]; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y corvane-server >/dev/null 2>&1
  fi
  rm -rf "$work"
}
finish() {
  cleanup
  trap - EXIT
  echo "server_deb_test: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
trap finish EXIT

for program in "$agent" "$demo_bind" "$frpc"; do
  [ -x "$program" ] || fatal "$program is missing (build the tests and scripts/build-frp first)"
done
if dpkg-query -W -f='${Status}' corvane-server 2>/dev/null | grep -q "installed"; then
  fatal "corvane-server is installed on this machine already; this test installs and purges it"
fi
if getent passwd corvane-server >/dev/null || getent group corvane-server >/dev/null; then
  fatal "an account or group named corvane-server exists already"
fi

# --- The package file ---------------------------------------------------------
contents=$work/contents
dpkg-deb -c "$deb" >"$contents" || fatal "dpkg-deb cannot read $deb"
for program in server frps server-tls; do
  check "usr/lib/corvane/$program is an executable of root" has_entry -rwxr-xr-x "./usr/lib/corvane/$program"
done
check "/usr/bin/corvane-server links to the program" \
  has_entry lrwxrwxrwx ./usr/bin/corvane-server ../lib/corvane/server
check "the unit" has_entry -rw-r--r-- ./lib/systemd/system/corvane-server.service
check "the unit's settings" has_entry -rw-r--r-- ./etc/default/corvane-server
check "the threat model" has_entry -rw-r--r-- ./usr/share/doc/corvane-server/security.md
places='^\./((usr|usr/lib|usr/lib/corvane|usr/share|usr/share/doc|usr/bin|lib|etc)/)?$|^\./(usr/lib/corvane/(server|frps|server-tls)|usr/bin/corvane-server|usr/share/doc/corvane-server(/.*)?|lib/systemd(/system(/corvane-server\.service)?)?/?|etc/default(/corvane-server)?/?)$'
check "nothing outside the package's places" \
  bash -c "! awk '{print \$6}' '$contents' | grep -vE '$places'"

check "package name" test "$(field Package)" = corvane-server
check "version" test "$(field Version)" = 0.6.0-1
depends=$(field Depends)
for dep in libc6 libsqlite3-0 libssl3 libsodium23 adduser; do
  check "depends on $dep ($depends)" grep -qE "(^|, )$dep( |,|$)" <<<"$depends"
done
control=$work/control
dpkg-deb -e "$deb" "$control"
check "the settings are a conffile" grep -qx /etc/default/corvane-server "$control/conffiles"
for script in postinst prerm postrm; do
  check "$script is valid sh" sh -n "$control/$script"
done

unitText=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/corvane-server.service)
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/corvane/server-tls >"$work/server-tls"
setting() { sed -n "s/^$1=//p" <<<"$unitText" | tail -1; }
check "runs as corvane-server" test "$(setting User)" = corvane-server
check "state in $data" test "$(setting StateDirectory)" = corvane-server
check "settings from /etc/default/corvane-server" grep -qx EnvironmentFile=-/etc/default/corvane-server <<<"$unitText"
check "restarts on failure" test "$(setting Restart)" = on-failure
check "but not on a setting it cannot use" test "$(setting RestartPreventExitStatus)" = "2 78"
check "tells systemd when it is ready" test "$(setting Type)" = notify
check "a stop reaches the server alone, which stops frps" test "$(setting KillMode)" = mixed
check "the TLS files handed over as root at start and reload" \
  test "$(sed -n 's/^Exec\(StartPre\|Reload\)=+//p' <<<"$unitText" | sort -u)" = /usr/lib/corvane/server-tls
check "server-tls is valid sh" sh -n "$work/server-tls"
exec_start=$(setting ExecStart)
check "ExecStart names data, listener and relay ($exec_start)" grep -qE \
  '^/usr/lib/corvane/server run -data /var/lib/corvane-server -listen \$\{CORVANE_LISTEN\} -relay-addr \$\{CORVANE_RELAY_ADDR\}' <<<"$exec_start"
for hardening in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" CapabilityBoundingSet= UMask=0077 \
  MemoryDenyWriteExecute=yes; do
  check "$hardening" grep -qx "$hardening" <<<"$unitText"
done

# --- Installed with apt -------------------------------------------------------
install_deb
install_log=$work/install.log
check "postinst says what to set and how to add an account" grep -q "sudo -u corvane-server corvane-server user add NAME" "$install_log"
check "system account corvane-server" bash -c "[ \$(id -u corvane-server) -lt 1000 ] && getent passwd corvane-server | grep -q ':/usr/sbin/nologin$'"
check "the data directory is the account's, owner-only" test "$($SUDO stat -c '%a %U' "$data")" = "700 corvane-server"
check "the unit is enabled" test -L /etc/systemd/system/multi-user.target.wants/corvane-server.service
check "corvane-server on the PATH" bash -c "corvane-server -version | grep -qx 'corvane server 0.6.0'"
verify_unit "$unit"

# --- The first account, as the service's user --------------------------------
as_service() { $SUDO setpriv --reuid corvane-server --regid corvane-server --init-groups "$@"; }
check "corvane-server user add, the password on standard input" \
  bash -c "echo alice-password | $SUDO setpriv --reuid corvane-server --regid corvane-server --init-groups corvane-server user add alice"
check "listed" bash -c "$SUDO setpriv --reuid corvane-server --regid corvane-server --init-groups corvane-server user list | grep -q '^alice'"
check "another account may not write the service's database" bash -c "! $SUDO corvane-server user list"

# --- Started as the unit starts it --------------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
$SUDO sed -i "s|^CORVANE_LISTEN=.*|CORVANE_LISTEN=127.0.0.1:$port|; s|^CORVANE_RELAY_ADDR=.*|CORVANE_RELAY_ADDR=127.0.0.1|; s|^CORVANE_SERVER_OPTS=.*|CORVANE_SERVER_OPTS=-relay-port $relay_port -relay-bind 127.0.0.1|" /etc/default/corvane-server
declare -A env=([PATH]=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  [USER]=corvane-server [LOGNAME]=corvane-server [HOME]=$data [SHELL]=/usr/sbin/nologin)
while IFS='=' read -r key value; do
  [[ $key =~ ^[A-Z_][A-Z0-9_]*$ ]] && env[$key]=$value
done < <($SUDO cat /etc/default/corvane-server)
unit_args "$exec_start"
env_args=()
for key in "${!env[@]}"; do env_args+=("$key=${env[$key]}"); done
condition=$(setting ExecCondition | sed "s/\\\$\\\$/\$/g; s/^[^']*'//; s/'\$//")
condition_holds() { $SUDO env -i "$@" setpriv --reuid corvane-server --regid corvane-server --init-groups sh -c "$condition"; }
check "ExecCondition passes with the relay's address" condition_holds "${env_args[@]}"
condition_fails() { ! condition_holds "$@"; }
check "ExecCondition stops the unit without it" condition_fails CORVANE_RELAY_ADDR=
$SUDO env -i "${env_args[@]}" setpriv --reuid corvane-server --regid corvane-server --init-groups --no-new-privs \
  sh -c "umask $(setting UMask); exec \"\$@\"" server "${args[@]}" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.log" 2>/dev/null && break; sleep 0.1; done
server_url=http://127.0.0.1:$port
grep -q "listening on $server_url" "$work/server.log" || fatal "the server did not start: $(cat "$work/server.log")"
check "the relay runs as the service's user" bash -c "pgrep -u corvane-server -x frps"
check "the relay token is owner-only" test "$($SUDO stat -c '%a %U' "$data/relay-token")" = "600 corvane-server"

# An agent binds to it, through its control channel as a console would, and
# its frpc publishes the machine through the packaged relay and its guard.
"$agent" run -server "$server_url" -data "$work/agent" -frpc "$frpc" -heartbeat 1s >"$work/agent.log" 2>&1 &
agent_pid=$!
check "an agent binds to the packaged server" env DEMO_PASSWORD=alice-password \
  "$demo_bind" -server "$server_url" -data "$work/agent" -user alice -name package-test
for _ in $(seq 100); do grep -q "start proxy success" "$work/agent/frpc.log" 2>/dev/null && break; sleep 0.1; done
check "the machine is published through the relay" grep -q "start proxy success" "$work/agent/frpc.log"
token=$(curl -s -X POST -d '{"username":"alice","password":"alice-password"}' "$server_url/api/auth/login" | sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')
check "the machine is listed online" bash -c "curl -s -H 'Authorization: Bearer $token' $server_url/api/machines | grep -q '\"name\":\"package-test\".*\"online\":true'"

kill "$agent_pid"
wait "$agent_pid" 2>/dev/null
agent_pid=""
$SUDO kill -TERM "$server_pid"
wait "$server_pid"
server_exit=$?
server_pid=""
check "the server stops cleanly on SIGTERM (exit $server_exit)" test "$server_exit" -eq 0
check "its relay goes with it" bash -c "! pgrep -u corvane-server"

# --- Purged ---------------------------------------------------------------------
if ! $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y corvane-server >"$work/purge.log" 2>&1; then
  cat "$work/purge.log" >&2
  fatal "apt-get purge corvane-server"
fi
installed=0
for path in /usr/lib/corvane/server /usr/lib/corvane/frps /usr/bin/corvane-server "$unit" \
  /etc/default/corvane-server "$data" \
  /etc/systemd/system/multi-user.target.wants/corvane-server.service; do
  check "purged: $path" bash -c "! $SUDO test -e '$path' && ! $SUDO test -L '$path'"
done
check "no account corvane-server" bash -c "! getent passwd corvane-server"
finish
