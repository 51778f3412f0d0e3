#!/usr/bin/env bash
# The agent's and the console's Debian packages as an administrator meets
# them: corvane-agent, corvane-console and corvane (both together), their
# contents and control data, the agent's systemd unit (checked by
# systemd-analyze where it runs), then all three installed with apt on this
# machine, the agent started as the unit starts it
# (as the user corvane with the unit's environment, state directories and
# command line — systemd need not run the machine), reached over its control
# channel by a member of the control group and bound to a development server,
# and finally purged, leaving the machine as it was.
#
#   tests/package/deb_test.sh DIST BUILD_DIR
#
# DIST holds the packages (scripts/package-deb). tests/package/systemd_test.sh
# runs them under a real systemd, and upgrades 0.6.0's corvane to them.
# BUILD_DIR holds the test programs devserver and demo_bind
# (tests/support). Runs as root, or through sudo. Refuses to run where
# corvane is installed already, so an installation in use is never touched.
set -uo pipefail

dist=$(realpath "${1:?usage: deb_test.sh DIST BUILD_DIR}")
build=$(realpath "${2:?usage: deb_test.sh DIST BUILD_DIR}")
version=0.6.0-1
agent_deb=$dist/corvane-agent_${version}_amd64.deb
console_deb=$dist/corvane-console_${version}_amd64.deb
meta_deb=$dist/corvane_${version}_all.deb
devserver=$build/tests/support/devserver
demo_bind=$build/tests/support/demo_bind
unit=/lib/systemd/system/corvane-agent.service

. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
agent_pid=""
server_pid=""
installed=0
cleanup() {
  if [ -n "$agent_pid" ]; then $SUDO kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  if [ "$installed" = 1 ]; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y corvane corvane-console corvane-agent >/dev/null 2>&1
  fi
  rm -rf "$work"
}
finish() {
  cleanup
  trap - EXIT
  echo "deb_test: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
trap finish EXIT

for program in "$devserver" "$demo_bind"; do
  [ -x "$program" ] || fatal "$program is missing (build the tests first)"
done
for package in corvane corvane-agent corvane-console; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
    fatal "$package is installed on this machine already; this test installs and purges it"
  fi
done
if getent passwd corvane >/dev/null || getent group corvane >/dev/null; then
  fatal "an account or group named corvane exists already"
fi

# --- The package files -------------------------------------------------------
# The agent's: no desktop library.
deb=$agent_deb
contents=$work/agent.contents
dpkg-deb -c "$deb" >"$contents" || fatal "dpkg-deb cannot read $deb"
for program in agent frpc; do
  check "usr/lib/corvane/$program is an executable of root" has_entry -rwxr-xr-x "./usr/lib/corvane/$program"
done
check "/usr/bin/corvane-agent links to the program" \
  has_entry lrwxrwxrwx ./usr/bin/corvane-agent ../lib/corvane/agent
check "the unit" has_entry -rw-r--r-- ./lib/systemd/system/corvane-agent.service
check "the unit's settings" has_entry -rw-r--r-- ./etc/default/corvane-agent
places='^\./((usr|usr/lib|usr/share|usr/share/doc|lib|etc)/)?$|^\./(usr/lib/corvane/(agent|frpc)|usr/bin/corvane-agent|usr/share/doc/corvane-agent(/.*)?|lib/systemd(/.*)?|etc/default(/corvane-agent)?/?|usr/lib/corvane/?|usr/bin/?)$'
check "nothing outside the agent's places" \
  bash -c "! awk '{print \$6}' '$contents' | grep -vE '$places'"
check "package name" test "$(field Package)" = corvane-agent
check "version" test "$(field Version)" = "$version"
check "architecture" test "$(field Architecture)" = amd64
depends=$(field Depends)
for dep in libc6 libssl3 libsodium23 adduser; do
  check "the agent depends on $dep ($depends)" grep -qE "(^|, )$dep( |,|$)" <<<"$depends"
done
check "the agent depends on no desktop library ($depends)" bash -c "! grep -qE 'gtk|webkit|glib|appindicator' <<<'$depends'"
check "the agent recommends xrdp" test "$(field Recommends)" = xrdp
for relation in Breaks Replaces; do
  check "the agent takes over 0.6.0's corvane ($relation)" test "$(field $relation)" = "corvane (<< $version)"
done
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
control=$work/control
dpkg-deb -e "$deb" "$control"
check "the settings are a conffile" grep -qx /etc/default/corvane-agent "$control/conffiles"
for script in postinst prerm postrm; do
  check "$script is an executable script" test -x "$control/$script"
  check "$script is valid sh" sh -n "$control/$script"
done

# The console's: the desktop program, with the agent of the same release.
deb=$console_deb
contents=$work/console.contents
dpkg-deb -c "$deb" >"$contents" || fatal "dpkg-deb cannot read $deb"
check "usr/lib/corvane/console is an executable of root" has_entry -rwxr-xr-x ./usr/lib/corvane/console
check "/usr/bin/corvane-console links to the program" \
  has_entry lrwxrwxrwx ./usr/bin/corvane-console ../lib/corvane/console
check "the desktop entry" has_entry -rw-r--r-- ./usr/share/applications/corvane-console.desktop
check "the desktop icon" has_entry -rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/corvane.png
check "the console's package has no agent, unit or settings" \
  bash -c "! grep -qE '/(agent|frpc|corvane-agent(\.service)?)$' '$contents'"
check "console package name" test "$(field Package)" = corvane-console
depends=$(field Depends)
for dep in "corvane-agent (= $version)" libgtk-3-0 libwebkit2gtk-4.1-0; do
  check "the console depends on $dep" grep -qF "$dep" <<<"$depends"
done
check "the console recommends FreeRDP and a colour emoji font" test "$(field Recommends)" = "freerdp2-x11, fonts-noto-color-emoji"
for relation in Breaks Replaces; do
  check "the console takes over 0.6.0's corvane ($relation)" test "$(field $relation)" = "corvane (<< $version)"
done
dpkg-deb -x "$deb" "$tree"

# corvane: both, under 0.6.0's name.
deb=$meta_deb
check "corvane depends on both" test "$(field Depends)" = "corvane-agent (= $version), corvane-console (= $version)"
check "corvane holds nothing but its documentation" \
  bash -c "! dpkg-deb -c '$deb' | awk '{print \$6}' | grep -v '/$' | grep -vx './usr/share/doc/corvane/README.md'"

# The security libraries are the distribution's, shared, so that its security
# updates reach the programs: each program loads them and takes their
# functions from them (a copy linked in would leave these imports out).
for program in agent console; do
  libs=$(ldd "$tree/usr/lib/corvane/$program")
  for lib in libssl.so.3 libcrypto.so.3 libsodium.so.23; do
    check "$program loads the system's $lib" grep -qE "^\s*$lib => /" <<<"$libs"
  done
  imports=$(nm -D --undefined-only "$tree/usr/lib/corvane/$program")
  for function in SSL_connect@OPENSSL_3 sodium_init; do
    check "$program takes $function from the shared library" grep -qw "$function" <<<"$imports"
  done
done

deb=$agent_deb
unitText=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/corvane-agent.service)
setting() { sed -n "s/^$1=//p" <<<"$unitText" | tail -1; }
check "runs as corvane" test "$(setting User)" = corvane
check "state in /var/lib/corvane" grep -qw corvane <<<"$(setting StateDirectory)"
check "server from /etc/default/corvane-agent" test "$(setting EnvironmentFile)" = -/etc/default/corvane-agent
check "restarts on failure" test "$(setting Restart)" = on-failure
check "tells systemd when it is ready" test "$(setting Type)" = notify
check "a stop reaches the agent alone, which stops frpc" test "$(setting KillMode)" = mixed
exec_start=$(setting ExecStart)
check "ExecStart names data, server and control group ($exec_start)" grep -qE \
  '^/usr/lib/corvane/agent run -server \$\{CORVANE_SERVER\} -data /var/lib/corvane -control-group corvane' <<<"$exec_start"
for hardening in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" CapabilityBoundingSet= UMask=0077; do
  check "$hardening" grep -qx "$hardening" <<<"$unitText"
done

# --- Installed with apt -------------------------------------------------------
install_deb "$agent_deb" "$console_deb" "$meta_deb"
install_log=$work/install.log
for package in corvane-agent corvane-console corvane; do
  check "$package installed" bash -c "dpkg-query -W -f='\${Status}' $package | grep -q 'install ok installed'"
done
check "postinst asks for the server" grep -q "set CORVANE_SERVER in /etc/default/corvane-agent" "$install_log"
check "system account corvane" bash -c "[ \$(id -u corvane) -lt 1000 ] && getent passwd corvane | grep -q ':/usr/sbin/nologin$'"
check "group corvane" getent group corvane
check "the unit is enabled" test -L /etc/systemd/system/multi-user.target.wants/corvane-agent.service
check "corvane-agent on the PATH" bash -c "corvane-agent -version | grep -qx 'corvane agent 0.6.0'"
check "corvane-console on the PATH" test "$(readlink -f "$(command -v corvane-console)")" = /usr/lib/corvane/console
verify_unit "$unit"

# --- Started as the unit starts it --------------------------------------------
"$devserver" -port 0 >"$work/devserver.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/devserver.log" && break; sleep 0.1; done
server_url=$(sed -n 's/^devserver listening on \(http:[^ ]*\).*/\1/p' "$work/devserver.log")
[ -n "$server_url" ] || fatal "the development server did not start: $(cat "$work/devserver.log")"
$SUDO sed -i "s|^CORVANE_SERVER=.*|CORVANE_SERVER=$server_url|" /etc/default/corvane-agent

# The unit's environment: what systemd gives every service of a user, the
# EnvironmentFile, then the Environment lines.
user=$(setting User)
group=$(setting Group)
declare -A env=([PATH]=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin [USER]=$user
  [LOGNAME]=$user [HOME]=$(getent passwd "$user" | cut -d: -f6) [SHELL]=/usr/sbin/nologin)
while IFS='=' read -r key value; do
  [[ $key =~ ^[A-Z_][A-Z0-9_]*$ ]] && env[$key]=$value
done < <($SUDO cat /etc/default/corvane-agent)
while read -r assignment; do
  env[${assignment%%=*}]=${assignment#*=}
done < <(sed -n 's/^Environment=//p' <<<"$unitText")
state_mode=$(setting StateDirectoryMode)
for dir in $(setting StateDirectory); do
  $SUDO install -d -o "$user" -g "$group" -m "$state_mode" "/var/lib/$dir"
done
# systemd's expansion: ${VAR} is one argument, $VAR splits at white space.
unit_args "$exec_start"
env_args=()
for key in "${!env[@]}"; do env_args+=("$key=${env[$key]}"); done
# ExecCondition=/bin/sh -c '<script>', with systemd's $$ for a plain $.
condition=$(setting ExecCondition | sed "s/\\\$\\\$/\$/g; s/^[^']*'//; s/'\$//")
condition_holds() { $SUDO env -i "$@" setpriv --reuid "$user" --regid "$group" --init-groups sh -c "$condition"; }
check "ExecCondition passes with a server" condition_holds "${env_args[@]}"
condition_fails() { ! condition_holds "$@"; }
check "ExecCondition stops the unit without a server" condition_fails CORVANE_SERVER=
$SUDO env -i "${env_args[@]}" setpriv --reuid "$user" --regid "$group" --init-groups --no-new-privs \
  sh -c "umask $(setting UMask); exec \"\$@\"" agent "${args[@]}" >"$work/agent.log" 2>&1 &
agent_pid=$!

info=/var/lib/corvane/ipc.json
for _ in $(seq 100); do $SUDO test -f "$info" && break; sleep 0.1; done
$SUDO test -f "$info" || { cat "$work/agent.log" >&2; fatal "the agent wrote no $info"; }
owner() { $SUDO stat -c '%a %U:%G' "$1"; }
check "data directory 0750 for the group" test "$(owner /var/lib/corvane)" = "750 corvane:corvane"
check "ipc.json 0640 for the group" test "$(owner "$info")" = "640 corvane:corvane"
check "key directory owner-only" test "$(owner /var/lib/corvane-keys)" = "700 corvane:corvane"

# A member of the control group, and an account that is not one.
as_member() { $SUDO setpriv --reuid 65534 --regid 65534 --groups "$(getent group corvane | cut -d: -f3)" "$@"; }
as_other() { $SUDO setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }
check "a member reads ipc.json" as_member cat "$info"
check "others may not" bash -c "! $SUDO setpriv --reuid 65534 --regid 65534 --clear-groups cat $info"
ipc=$(as_member cat "$info")
ipc_port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' <<<"$ipc")
token=$(sed -n 's/.*"token": *"\([0-9a-f]*\)".*/\1/p' <<<"$ipc")
status() { as_member curl -s -H "X-IPC-Token: $token" "http://127.0.0.1:$ipc_port/status"; }
st=$(status)
check "GET /status answers ($st)" grep -q '"agentVersion":"0.6.0"' <<<"$st"
check "the agent serves the configured server" grep -qF "\"serverUrl\":\"$server_url\"" <<<"$st"
check "a wrong token is refused" bash -c "curl -s -o /dev/null -w '%{http_code}' -H 'X-IPC-Token: x' http://127.0.0.1:$ipc_port/status | grep -qx 401"

# Bound through the control channel, as a console would.
check "bound through the control channel" $SUDO "$demo_bind" -server "$server_url" -data /var/lib/corvane -name package-test
check "status says bound" grep -q '"bound":true' <<<"$(status)"
for file in identity.json frpc.toml; do
  check "$file owner-only" test "$(owner "/var/lib/corvane/$file")" = "600 corvane:corvane"
done
check "the seal key owner-only" test "$(owner /var/lib/corvane-keys/machine.key)" = "600 corvane:corvane"
# frpc, found beside the agent, ran as corvane with frpc.toml: its log is
# there (no relay listens, so it retries).
frpc_log=/var/lib/corvane/frpc.log
for _ in $(seq 100); do $SUDO test -s "$frpc_log" && break; sleep 0.1; done
check "frpc ran beside the agent as corvane" test "$(owner "$frpc_log")" = "600 corvane:corvane"

$SUDO kill -TERM "$agent_pid"
wait "$agent_pid"
agent_exit=$?
agent_pid=""
check "the agent stops cleanly on SIGTERM (exit $agent_exit)" test "$agent_exit" -eq 0
check "ipc.json goes with it" bash -c "! $SUDO test -e $info"
check "frpc goes with it" bash -c "! pgrep -u corvane"

# --- Purged ---------------------------------------------------------------------
# Purging the agent takes the console and corvane with it.
if ! $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y corvane-agent >"$work/purge.log" 2>&1; then
  cat "$work/purge.log" >&2
  fatal "apt-get purge corvane-agent"
fi
installed=0
for package in corvane-agent corvane-console corvane; do
  check "$package not installed any more" bash -c "! dpkg-query -W -f='\${Status}' $package 2>/dev/null | grep -q installed"
done
for path in /usr/lib/corvane /usr/bin/corvane-agent /usr/bin/corvane-console "$unit" \
  /etc/default/corvane-agent /var/lib/corvane /var/lib/corvane-keys \
  /etc/systemd/system/multi-user.target.wants/corvane-agent.service \
  /etc/systemd/system/corvane-agent.service \
  /var/lib/systemd/deb-systemd-helper-enabled/corvane-agent.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/corvane-agent.service \
  /usr/share/applications/corvane-console.desktop; do
  check "purged: $path" bash -c "! $SUDO test -e '$path' && ! $SUDO test -L '$path'"
done
check "no account corvane" bash -c "! getent passwd corvane"
check "no group corvane" bash -c "! getent group corvane"
finish
