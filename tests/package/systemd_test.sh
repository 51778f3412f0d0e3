#!/usr/bin/env bash
# The Debian packages under a real systemd, as a new administrator meets
# them: a Debian 12 container boots with its own systemd (systemd-nspawn, no
# network but its loopback), the README's Debian steps are run in it word for
# word, and the units are started, reloaded, broken, killed, rebooted and
# purged. It prints the figures: packages and megabytes the agent brought,
# seconds from start to the first heartbeat, restart times, seconds from boot
# to the machine online, and the agent's journal lines per idle minute and per
# minute of server outage.
#
#   tests/package/systemd_test.sh DIST
#
# DIST holds the packages (scripts/package-deb); demo_bind comes from the
# linux preset (built here when missing). The Debian tree (debootstrap) and
# the packages apt fetches for it are kept in build/systemd-test and reused;
# each run boots a fresh copy. Runs as root, or through sudo.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
dist=$(realpath "${1:?usage: systemd_test.sh DIST}")
. "$root/tests/package/lib.sh"

version=0.6.0-1
agent_deb=corvane-agent_${version}_amd64.deb
console_deb=corvane-console_${version}_amd64.deb
meta_deb=corvane_${version}_all.deb
server_deb=corvane-server_${version}_amd64.deb
mirror=http://deb.debian.org/debian
cache=$root/build/systemd-test
base=$cache/base       # Debian 12, minimal, with systemd; apt's lists and packages
machine=$cache/machine # the copy that boots
demo_bind=$root/build/linux/tests/support/demo_bind
readme=$root/README.md

work=$(mktemp -d)
nspawn_pid=""
cleanup() {
  power_off
  $SUDO rm -rf "$machine"
  rm -rf "$work"
}
finish() {
  # A run that ends before its last check is no success.
  if [ "${complete:-0}" != 1 ] && [ "$failed" -eq 0 ]; then
    echo "FAIL: the test ended before its end" >&2
    failed=1
  fi
  cleanup
  trap - EXIT
  echo "systemd_test: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
trap finish EXIT
figure() { echo "systemd_test: figure: $*"; }
now() { date +%s.%N; }
# The next whole second, once it has come: journalctl --since counts in
# seconds, so a window that starts there holds no earlier line.
mark() {
  local next=$(($(date +%s) + 1))
  sleep "$(awk -v n="$next" -v t="$(now)" 'BEGIN { printf "%.3f", n - t }')"
  echo "$next"
}
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

for tool in systemd-nspawn debootstrap nsenter openssl; do
  command -v "$tool" >/dev/null 2>&1 || fatal "$tool is missing (scripts/setup installs it)"
done
for deb in "$agent_deb" "$console_deb" "$meta_deb" "$server_deb"; do
  [ -f "$dist/$deb" ] || fatal "$dist/$deb is missing (scripts/package-deb builds it)"
done
if [ ! -x "$demo_bind" ]; then
  cmake --build --preset linux --target demo_bind >"$work/build.log" 2>&1 ||
    fatal "demo_bind did not build: $(tail -5 "$work/build.log")"
fi

# --- The Debian tree, made once --------------------------------------------------
# fuse (2) is there so that a package that replaces it shows as a removal.
if [ ! -f "$base/.complete" ]; then
  $SUDO rm -rf "$base"
  $SUDO debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,sudo,curl,ca-certificates,procps,fuse \
    bookworm "$base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fatal "debootstrap: $(tail -5 "$work/debootstrap.log")"
  $SUDO touch "$base/.complete"
fi
# The packages' dependencies, fetched into the tree's apt cache (kept there
# for the next run): the container has no network.
old_deb=corvane_0.6.0_amd64.deb
"$root/tests/package/corvane-0.6.0/build.sh" "$dist/$agent_deb" "$dist/$console_deb" "$work/$old_deb" ||
  fatal "0.6.0's corvane package could not be made"
$SUDO mkdir -p "$base/tmp/fetch"
$SUDO cp "$dist/$agent_deb" "$dist/$console_deb" "$dist/$meta_deb" "$dist/$server_deb" \
  "$work/$old_deb" "$base/tmp/fetch/"
fetch() { $SUDO chroot "$base" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --download-only "$@"; }
{
  $SUDO chroot "$base" apt-get update -q &&
    fetch "/tmp/fetch/$agent_deb" "/tmp/fetch/$server_deb" &&
    fetch --no-install-recommends "/tmp/fetch/$old_deb" &&
    fetch "/tmp/fetch/$meta_deb" "/tmp/fetch/$agent_deb" "/tmp/fetch/$console_deb" &&
    fetch --no-install-recommends "/tmp/fetch/$console_deb" "/tmp/fetch/$agent_deb"
} >"$work/fetch.log" 2>&1 || fatal "apt could not fetch the packages' dependencies: $(tail -5 "$work/fetch.log")"
$SUDO rm -rf "$base/tmp/fetch"

# --- A fresh machine ----------------------------------------------------------------
$SUDO rm -rf "$machine"
$SUDO cp -a "$base" "$machine"
$SUDO mkdir -p "$machine/root/dist"
$SUDO cp "$dist/$agent_deb" "$dist/$console_deb" "$dist/$meta_deb" "$dist/$server_deb" \
  "$machine/root/dist/"
$SUDO cp "$work/$old_deb" "$demo_bind" "$machine/root/"
echo corvane-test | $SUDO tee "$machine/etc/hostname" >/dev/null
# What Debian's installer writes and debootstrap leaves out.
printf '127.0.0.1\tlocalhost\n127.0.1.1\tcorvane-test\n::1\tlocalhost ip6-localhost ip6-loopback\n' |
  $SUDO tee "$machine/etc/hosts" >/dev/null
# The administrator answers apt's "Do you want to continue?" with yes.
echo 'APT::Get::Assume-Yes "true";' | $SUDO tee "$machine/etc/apt/apt.conf.d/90yes" >/dev/null

# The administrator's certificate, from an authority of their own.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=corvane-ca \
  -keyout "$work/ca.key" -out "$work/ca.crt" >/dev/null 2>&1
certificate() {  # certificate NAME DAYS: NAME.pem and NAME.key for localhost, from the authority
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$work/$1.key" -out "$work/$1.csr" >/dev/null 2>&1
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -days "$2" -extfile <(echo "subjectAltName=DNS:localhost,IP:127.0.0.1") -out "$work/$1.pem" >/dev/null 2>&1
}
certificate first 2
certificate second 3
$SUDO cp "$work/ca.crt" "$work/first.pem" "$work/first.key" "$work/second.pem" "$work/second.key" \
  "$machine/root/"

# Boots the machine; `leader` is its systemd, the commands below run beside it.
# On a host whose PID 1 is not systemd, nspawn keeps to its own process.
leader=""
boot() {
  local keep=()
  [ "$(ps -p 1 -o comm=)" = systemd ] || keep=(--keep-unit)
  $SUDO systemd-nspawn -D "$machine" --boot --private-network --register=no "${keep[@]}" \
    --machine=corvane-test --console=passive >>"$work/nspawn.log" 2>&1 &
  nspawn_pid=$!
  booted_at=$(now)
  leader=""
  for _ in $(seq 200); do
    leader=$(pgrep -P "$nspawn_pid" -x systemd | head -1)
    [ -n "$leader" ] && break
    sleep 0.05
  done
  [ -n "$leader" ] || fatal "the machine did not boot: $(tail -5 "$work/nspawn.log")"
  for _ in $(seq 200); do
    in_machine test -S /run/systemd/private && break
    sleep 0.05
  done
  in_machine systemctl is-system-running --wait >"$work/running" 2>&1
  grep -qE 'running|degraded' "$work/running" || fatal "systemd did not come up: $(cat "$work/running")"
}
power_off() {
  [ -n "$nspawn_pid" ] || return 0
  in_machine systemctl poweroff >/dev/null 2>&1
  for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$nspawn_pid" 2>/dev/null && $SUDO kill -KILL "$nspawn_pid"
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=""
}
in_machine() {
  $SUDO nsenter -t "$leader" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}
# A command of the README, run in the machine exactly as it is written there
# (a comment after it is left out).
step() {
  grep -qxF "    $1" "$readme" || fatal "README has no step: $1"
  echo "# $1" >>"$work/steps.log"
  in_machine bash -c "cd /root && ${1%%  #*}" >>"$work/steps.log" 2>&1
}
# The README's "sudoedit FILE   # KEY=VALUE, ..." steps: the settings given.
edit() {  # edit README_LINE KEY=VALUE...
  grep -qxF "    $1" "$readme" || fatal "README has no step: $1"
  local file
  file=$(awk '{print $2}' <<<"$1")
  shift
  for setting in "$@"; do
    in_machine sed -i "s|^${setting%%=*}=.*|$setting|" "$file"
    in_machine grep -qxF "$setting" "$file" || fatal "$file has no ${setting%%=*}"
  done
}
journal_text() { in_machine journalctl -q -o cat -u "$1" --since "@${2%.*}" _COMM="${3:-agent}"; }
journal_lines() {  # journal_lines UNIT SINCE(unix seconds): its lines since then, no systemd ones
  in_machine journalctl -q -o cat -u "$1" --since "@${2%.*}" _COMM="${3:-agent}" | grep -c .
}
main_pid() { in_machine systemctl show -P MainPID "$1"; }
healthz() { in_machine curl -sf --max-time 2 https://localhost:8443/healthz >/dev/null; }

boot

# --- The agent on a minimal machine --------------------------------------------------
step "sudo apt install ./dist/$agent_deb" || fatal "apt install $agent_deb: $(tail -20 "$work/steps.log")"
summary=$(grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/steps.log" | tail -1)
removed=$(sed -En 's/.* ([0-9]+) to remove.*/\1/p' <<<"$summary")
new=$(sed -En 's/.* ([0-9]+) newly installed.*/\1/p' <<<"$summary")
size=$(grep -E '^After this operation, ' "$work/steps.log" | tail -1 | sed -E 's/^After this operation, (.*) of additional.*/\1/')
figure "apt install ./$agent_deb on a minimal Debian 12: $new packages, $size, $removed removed"
check "the agent's package removes nothing ($summary)" test "$removed" = 0
check "fuse stays installed" in_machine dpkg-query -W -f='${Status}' fuse
desktop=$(in_machine dpkg-query -W -f='${Package}\n' | grep -E '^(libgtk|libwebkit|libjavascriptcoregtk|gir1.2-gtk)' | paste -sd' ')
check "no GTK or WebKit package installed (${desktop:-none})" test -z "$desktop"
check "xrdp came along" in_machine dpkg-query -W xrdp
# Why fuse goes with the console's recommended packages, and how it stays.
console_plan=$(in_machine apt-get install -s "/root/dist/$console_deb" 2>&1 | grep -E '^Remv' | paste -sd' ')
lean_plan=$(in_machine apt-get install -s --no-install-recommends "/root/dist/$console_deb" freerdp2-x11 fonts-noto-color-emoji 2>&1 | grep -E '^Remv' | paste -sd' ')
figure "the console with recommended packages would remove: ${console_plan:-nothing}; without: ${lean_plan:-nothing}"
check "the console without recommended packages removes nothing ($lean_plan)" test -z "$lean_plan"

# --- The management server, as the README sets it up ---------------------------------
step "sudo apt install ./dist/$server_deb" || fatal "apt install $server_deb: $(tail -20 "$work/steps.log")"
in_machine sh -c 'echo alice-password-1 | sudo -u corvane-server corvane-server user add alice' >>"$work/steps.log" 2>&1 ||
  fatal "user add: $(tail -5 "$work/steps.log")"
grep -qxF "    sudo -u corvane-server corvane-server user add alice        # the password on a prompt" "$readme" ||
  fatal "README has no step: user add alice"
# The administrator's certificate and key, the key root's alone.
in_machine install -d -m 0755 /etc/corvane-server
in_machine install -m 0644 /root/first.pem /etc/corvane-server/cert.pem
in_machine install -m 0600 /root/first.key /etc/corvane-server/key.pem
edit "sudoedit /etc/default/corvane-server     # CORVANE_RELAY_ADDR, CORVANE_LISTEN, CORVANE_TLS_CERT, CORVANE_TLS_KEY" \
  CORVANE_RELAY_ADDR=127.0.0.1 CORVANE_LISTEN=0.0.0.0:8443 \
  CORVANE_TLS_CERT=/etc/corvane-server/cert.pem CORVANE_TLS_KEY=/etc/corvane-server/key.pem
step "sudo install -m 0644 ca.crt /usr/local/share/ca-certificates/corvane-ca.crt"
cp_ca=$(in_machine sh -c 'cd /root && install -m 0644 ca.crt /usr/local/share/ca-certificates/corvane-ca.crt && update-ca-certificates' 2>&1) ||
  fatal "the authority: $cp_ca"
grep -qxF "    sudo update-ca-certificates" "$readme" || fatal "README has no step: update-ca-certificates"
started=$(now)
step "sudo systemctl restart corvane-server"
restart_status=$?
check "systemctl restart corvane-server succeeds with a root-only key" test "$restart_status" = 0
# No waiting: when systemctl returns, the server answers.
check "/healthz answers as soon as systemctl start returns" healthz
figure "systemctl restart corvane-server returned after $(since "$started") s"
check "the key stays root's (0600)" test "$(in_machine stat -c '%a %U' /etc/corvane-server/key.pem)" = "600 root"
check "the relay runs in the unit" in_machine pgrep -u corvane-server -x frps
status_line=$(in_machine systemctl show -P StatusText corvane-server)
check "systemctl status names the listener ($status_line)" grep -q 8443 <<<"$status_line"

# A renewed certificate, reloaded; then one whose key does not fit.
served_until() { in_machine curl -vks --max-time 2 https://localhost:8443/healthz 2>&1 | grep 'expire date'; }
first_until=$(served_until)
in_machine install -m 0644 /root/second.pem /etc/corvane-server/cert.pem
in_machine install -m 0600 /root/second.key /etc/corvane-server/key.pem
step "sudo systemctl reload corvane-server     # after replacing the certificate files"
check "the reload is answered with the new certificate" test "$(served_until)" != "$first_until"
in_machine install -m 0600 /root/first.key /etc/corvane-server/key.pem
in_machine systemctl reload corvane-server
sleep 0.5
status_line=$(in_machine systemctl show -P StatusText corvane-server)
check "a refused reload shows in systemctl status ($status_line)" grep -qi 'TLS' <<<"$status_line"
check "the server keeps answering with its certificate" healthz
in_machine install -m 0600 /root/second.key /etc/corvane-server/key.pem
in_machine systemctl reload corvane-server

# A setting the server cannot use: the unit fails once, with the reason.
in_machine sed -i 's|^CORVANE_LISTEN=.*|CORVANE_LISTEN=192.0.2.1:8443|' /etc/default/corvane-server
broke_at=$(mark)
in_machine systemctl restart corvane-server >/dev/null 2>&1
check "a listener the server cannot have fails the start" test $? -ne 0
sleep 3
check "the unit is failed, not restarting ($(in_machine systemctl is-active corvane-server))" \
  test "$(in_machine systemctl is-active corvane-server)" = failed
check "it was not restarted (NRestarts $(in_machine systemctl show -P NRestarts corvane-server))" \
  test "$(in_machine systemctl show -P NRestarts corvane-server)" = 0
reason=$(in_machine journalctl -q -o cat -u corvane-server --since "@${broke_at%.*}" _COMM=server)
check "the journal names the cause once ($reason)" test "$(grep -c 192.0.2.1 <<<"$reason")" = 1
check "no relay left running" bash -c "! nsenter -t $leader -a pgrep -x frps"
in_machine sed -i 's|^CORVANE_LISTEN=.*|CORVANE_LISTEN=0.0.0.0:8443|' /etc/default/corvane-server
in_machine systemctl restart corvane-server || fatal "the server did not start again"

# kill -9: systemd restarts it, with one relay and nothing left behind.
old=$(main_pid corvane-server)
killed=$(now)
in_machine kill -KILL "$old"
for _ in $(seq 150); do
  pid=$(main_pid corvane-server)
  [ "$pid" != 0 ] && [ "$pid" != "$old" ] && healthz && break
  sleep 0.1
done
figure "corvane-server answered again $(since "$killed") s after kill -9"
check "the server was restarted after kill -9" healthz
check "one relay after the restart" test "$(in_machine pgrep -cx frps)" = 1
check "the relay is the new server's child" test "$(in_machine ps -o ppid= -C frps | tr -d ' ')" = "$(main_pid corvane-server)"

# --- The agent, bound to it -----------------------------------------------------------
edit "sudoedit /etc/default/corvane-agent        # CORVANE_SERVER=https://corvane.example.com:8443" \
  CORVANE_SERVER=https://localhost:8443
step "sudo systemctl enable --now corvane-agent"
check "the agent started" test "$(in_machine systemctl is-active corvane-agent)" = active
check "ipc.json is there as soon as systemctl returns" in_machine test -f /var/lib/corvane/ipc.json
in_machine sh -c 'cd /root && DEMO_PASSWORD=alice-password-1 ./demo_bind -server https://localhost:8443 -data /var/lib/corvane -user alice -name test-machine' \
  >"$work/bind.log" 2>&1 || fatal "binding: $(cat "$work/bind.log")"
machine_line() { in_machine sudo -u corvane-server corvane-server machines | grep -P '\ttest-machine\t'; }
last_seen() { machine_line | awk -F'\t' '{print $5}'; }
seen_since() {  # seen_since UNIX_SECONDS: the machine's last heartbeat is that late or later
  local seen
  seen=$(last_seen)
  [ -n "$seen" ] && [ "$(date -d "$seen" +%s 2>/dev/null || echo 0)" -ge "${1%.*}" ]
}
online() { machine_line | awk -F'\t' '{print $4}' | grep -qx 在线; }
for _ in $(seq 50); do online && break; sleep 0.2; done
check "the bound machine is online ($(machine_line))" online

for unit in corvane-server corvane-agent; do
  figure "$(in_machine systemd-analyze security --no-pager "$unit" 2>/dev/null | tail -1 | sed 's/^→ //')"
done

# A started agent beats at once.
sleep 1.1
before=$(last_seen)
started=$(now)
in_machine systemctl restart corvane-agent
for _ in $(seq 100); do [ "$(last_seen)" != "$before" ] && break; sleep 0.1; done
beat_after=$(since "$started")
figure "the agent's first heartbeat $beat_after s after systemctl restart"
check "the first heartbeat within 3 s of the start" awk -v s="$beat_after" 'BEGIN { exit !(s < 3) }'

# kill -9 of the agent: restarted, one frpc, none orphaned.
for _ in $(seq 100); do in_machine pgrep -x frpc >/dev/null && break; sleep 0.1; done
old=$(main_pid corvane-agent)
killed=$(now)
in_machine kill -KILL "$old"
for _ in $(seq 150); do
  pid=$(main_pid corvane-agent)
  [ "$pid" != 0 ] && [ "$pid" != "$old" ] && in_machine pgrep -x frpc >/dev/null && break
  sleep 0.1
done
figure "corvane-agent ran again with its frpc $(since "$killed") s after kill -9"
check "one frpc after the restart" test "$(in_machine pgrep -cx frpc)" = 1
check "frpc is the new agent's child" test "$(in_machine ps -o ppid= -C frpc | tr -d ' ')" = "$(main_pid corvane-agent)"

# The journal: nothing while all is well, two lines for an outage.
quiet_from=$(mark)
sleep 60
idle=$(journal_lines corvane-agent "$quiet_from")
figure "agent journal lines in an idle minute: $idle"
check "no journal line in an idle minute ($(journal_text corvane-agent "$quiet_from"))" test "$idle" = 0
outage_from=$(mark)
in_machine systemctl stop corvane-server
sleep 60
in_machine systemctl start corvane-server
for _ in $(seq 400); do [ "$(journal_lines corvane-agent "$outage_from")" -ge 2 ] && break; sleep 0.1; done
outage=$(journal_lines corvane-agent "$outage_from")
figure "agent journal lines for a minute of server outage: $outage"
check "two journal lines for an outage: down and back" test "$outage" = 2
stopped=$(in_machine journalctl -q -o cat -u corvane-server --since "@${outage_from%.*}")
check "a normal stop logs no restart of the relay" bash -c "! grep -q '重启' <<<'$stopped'"
agent_stop_from=$(mark)
in_machine systemctl restart corvane-agent
check "a normal stop of the agent logs no restart of frpc" \
  bash -c "! nsenter -t $leader -a journalctl -q -o cat -u corvane-agent --since @${agent_stop_from%.*} | grep -q '后重启'"

# --- A reboot -------------------------------------------------------------------------
power_off
boot
for _ in $(seq 300); do
  seen_since "$booted_at" && break
  sleep 0.1
done
figure "the machine online $(since "$booted_at") s after the boot began"
check "after a reboot the machine beats again, bound as before ($(machine_line))" \
  seen_since "$booted_at"

# --- Purged: nothing left --------------------------------------------------------------
in_machine env DEBIAN_FRONTEND=noninteractive apt-get purge -y corvane-agent corvane-server >"$work/purge.log" 2>&1 ||
  fatal "purge: $(tail -20 "$work/purge.log")"
for path in /usr/lib/corvane /usr/bin/corvane-agent /usr/bin/corvane-server /etc/default/corvane-agent \
  /etc/default/corvane-server /var/lib/corvane /var/lib/corvane-keys /var/lib/corvane-server \
  /run/corvane-server /lib/systemd/system/corvane-agent.service /lib/systemd/system/corvane-server.service \
  /etc/systemd/system/multi-user.target.wants/corvane-agent.service \
  /etc/systemd/system/multi-user.target.wants/corvane-server.service; do
  check "purged: $path" bash -c "! nsenter -t $leader -a test -e '$path'"
done
for account in corvane corvane-server; do
  check "no account $account" bash -c "! nsenter -t $leader -a getent passwd $account"
  check "no group $account" bash -c "! nsenter -t $leader -a getent group $account"
done
check "no process of theirs" bash -c "! nsenter -t $leader -a pgrep -x 'agent|server|frpc|frps'"

# --- An upgrade from 0.6.0's corvane ---------------------------------------------------
# The server again, for the machine to stay bound to.
in_machine sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y ./dist/$server_deb" >>"$work/upgrade.log" 2>&1 ||
  fatal "server again: $(tail -5 "$work/upgrade.log")"
in_machine sh -c 'echo alice-password-1 | sudo -u corvane-server corvane-server user add alice' >/dev/null 2>&1
edit "sudoedit /etc/default/corvane-server     # CORVANE_RELAY_ADDR, CORVANE_LISTEN, CORVANE_TLS_CERT, CORVANE_TLS_KEY" \
  CORVANE_RELAY_ADDR=127.0.0.1 CORVANE_LISTEN=0.0.0.0:8443 \
  CORVANE_TLS_CERT=/etc/corvane-server/cert.pem CORVANE_TLS_KEY=/etc/corvane-server/key.pem
in_machine systemctl restart corvane-server || fatal "the server did not start for the upgrade"
in_machine sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ./$old_deb" \
  >>"$work/upgrade.log" 2>&1 || fatal "0.6.0's corvane: $(tail -20 "$work/upgrade.log")"
in_machine sed -i 's|^CORVANE_SERVER=.*|CORVANE_SERVER=https://localhost:8443|' /etc/default/corvane-agent
in_machine systemctl restart corvane-agent
in_machine adduser --quiet root corvane >/dev/null 2>&1
in_machine sh -c 'cd /root && DEMO_PASSWORD=alice-password-1 ./demo_bind -server https://localhost:8443 -data /var/lib/corvane -user alice -name test-machine' \
  >"$work/bind.log" 2>&1 || fatal "binding under 0.6.0: $(cat "$work/bind.log")"
identity_before=$(in_machine sha256sum /var/lib/corvane/identity.json)
group_before=$(in_machine getent group corvane)
upgrade_from=$(mark)
step "sudo apt install ./dist/$meta_deb ./dist/$agent_deb ./dist/$console_deb" ||
  fatal "the upgrade: $(tail -30 "$work/steps.log")"
check "the upgrade asked nothing and kept the settings" \
  in_machine grep -qx CORVANE_SERVER=https://localhost:8443 /etc/default/corvane-agent
check "the binding is kept" test "$(in_machine sha256sum /var/lib/corvane/identity.json)" = "$identity_before"
check "the group is kept, with its members" test "$(in_machine getent group corvane)" = "$group_before"
check "the unit is still enabled" test "$(in_machine systemctl is-enabled corvane-agent)" = enabled
check "the agent runs the new release" \
  test "$(in_machine readlink "/proc/$(main_pid corvane-agent)/exe")" = /usr/lib/corvane/agent
for package in corvane corvane-agent corvane-console; do
  check "$package $version installed" \
    test "$(in_machine dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $version"
done
for _ in $(seq 50); do seen_since "$upgrade_from" && break; sleep 0.1; done
check "the upgraded agent beats, bound as before ($(journal_text corvane-agent "$upgrade_from" | tail -5))" \
  seen_since "$upgrade_from"
in_machine env DEBIAN_FRONTEND=noninteractive apt-get purge -y corvane corvane-console corvane-agent corvane-server \
  >"$work/purge.log" 2>&1 || fatal "purge after the upgrade: $(tail -20 "$work/purge.log")"
check "purged after the upgrade: nothing of the agent left" \
  bash -c "! nsenter -t $leader -a test -e /var/lib/corvane && ! nsenter -t $leader -a getent group corvane"
complete=1
finish
