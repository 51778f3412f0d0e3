#!/usr/bin/env bash
# The Windows packages end to end, under wine in a fresh prefix of their own:
#
# - scripts/package-windows builds them signed with a throwaway certificate
#   made here; the signatures of the three programs, the installer and the
#   uninstaller verify against its CA, and against no other;
# - a silent install without a server address is refused;
# - a silent install puts agent.exe, console.exe and frpc.exe into Program
#   Files with a Start-menu entry and an uninstall entry, and the agent service
#   runs, started automatically, as its own account, controlled by the
#   installing account;
# - the machine binds through the service's control channel against the
#   development server;
# - a silent uninstall leaves no service, no program files and no entries,
#   and keeps the data directory; installed again the service keeps the
#   binding, and an uninstall with /PURGE removes the data directory too.
#
#   tests/package/windows_install_test.sh
#
# The development server is the Linux build's devserver when one is built,
# else the Windows one under wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
work="$root/build/package-test"
version="$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"

step() { echo "== windows install: $*"; }
fail() {
  echo "FAIL windows install: $*" >&2
  exit 1
}

devserver_pid=""
cleanup() {
  if [ -n "$devserver_pid" ]; then kill "$devserver_pid" 2>/dev/null || true; fi
  WINEPREFIX="$work/wineprefix" wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work/pki"

step "a throwaway code-signing certificate"
(
  cd "$work/pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca.key -out ca.pem \
    -subj "/CN=Corvane throwaway CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
    -subj "/CN=Corvane throwaway signer" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile signer.ext -out signer.pem 2>/dev/null
  cat signer.pem ca.pem >chain.pem
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout other.key -out other-ca.pem \
    -subj "/CN=Some other CA" 2>/dev/null
)

step "packages"
CORVANE_SIGN_CERT="$work/pki/chain.pem" CORVANE_SIGN_KEY="$work/pki/signer.key" \
  scripts/package-windows "$work/dist"
setup="$(ls "$work"/dist/corvane-*-windows-amd64-setup.exe)"
zip="$(ls "$work"/dist/corvane-*-windows-amd64.zip)"
mkdir -p "$work/zip"
(cd "$work/zip" && unzip -q "$zip")
[ "$(cd "$work/zip" && ls | tr '\n' ' ')" = "agent.exe console.exe frpc.exe " ] ||
  fail "the zip holds $(cd "$work/zip" && ls | tr '\n' ' ')"

verify() {
  osslsigncode verify -CAfile "$work/pki/ca.pem" -in "$1" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "signature of $1"; }
  if osslsigncode verify -CAfile "$work/pki/other-ca.pem" -in "$1" >/dev/null 2>&1; then
    fail "$1 verifies against a CA that did not sign it"
  fi
}
step "signatures"
for f in "$work"/zip/*.exe "$setup"; do verify "$f"; done
for p in agent console; do
  strings -el "$work/zip/$p.exe" | grep -qx "$version" ||
    fail "$p.exe carries no version"
done

step "a wine prefix of its own"
WINEPREFIX="$work/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
# shellcheck source=../../scripts/wine-env
. scripts/wine-env
drive="$WINEPREFIX/drive_c"
programs="$drive/Program Files/Corvane"
data="$drive/ProgramData/corvane"
service_key='HKLM\System\CurrentControlSet\Services\corvane-agent'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane'
start_menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Corvane.lnk"

step "the development server"
devserver=""
for d in build/linux-asan build/linux; do
  [ -x "$d/tests/support/devserver" ] && { devserver="$d/tests/support/devserver"; break; }
done
if [ -n "$devserver" ]; then
  ASAN_OPTIONS=detect_leaks=0 "$devserver" -port 0 >"$work/devserver.log" 2>&1 &
else
  wine build/windows/tests/support/devserver.exe -port 0 </dev/null >"$work/devserver.log" 2>&1 &
fi
devserver_pid=$!
for _ in $(seq 1 100); do
  server="$(sed -n 's/^devserver listening on \(http[^ ]*\).*/\1/p' "$work/devserver.log")"
  [ -n "$server" ] && break
  sleep 0.1
done
[ -n "$server" ] || fail "the development server did not start: $(cat "$work/devserver.log")"

step "a silent install without a server address is refused"
rc=0
wine "$setup" /S </dev/null >/dev/null 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "exit code $rc"
[ ! -e "$programs" ] || fail "it installed files"

install() {
  rc=0
  wine "$setup" /S "/SERVER=$server" </dev/null >/dev/null 2>&1 || rc=$?
  [ "$rc" = 0 ] || fail "the installer ended with $rc"
}
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
# Whether a value reads as expected within a few seconds: wine's service
# manager writes a service's key again as it configures and starts it, and a
# query in between can find the value missing.
reg_is() {
  for _ in $(seq 1 25); do
    [ "$(reg_value "$1" "$2")" = "$3" ] && return 0
    sleep 0.2
  done
  return 1
}
service_state() { wine sc query corvane-agent 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" {print $4}'; }
uninstall() {
  rc=0
  wine "C:\\Program Files\\Corvane\\uninstall.exe" /S "$@" </dev/null >/dev/null 2>&1 || rc=$?
  [ "$rc" = 0 ] || fail "the uninstaller ended with $rc"
  # It runs on from a copy of itself, while this call has returned.
  for _ in $(seq 1 300); do
    [ -e "$programs" ] || [ -n "$(reg_value "$uninstall_key" DisplayName)" ] || break
    sleep 0.2
  done
}
# The endpoint file's member, as written: "port": 123, "token": "…".
ipc() { sed -n "s/^ *\"$1\": \"\\{0,1\\}\\([^\",]*\\).*/\\1/p" "$data/ipc.json"; }
wait_ipc() {
  for _ in $(seq 1 150); do
    [ -s "$data/ipc.json" ] && return 0
    sleep 0.2
  done
  fail "the service wrote no ipc.json: $(cat "$data/agent-service.log" 2>/dev/null)"
}
agent_status() {
  curl -sf -H "X-IPC-Token: $(ipc token)" "http://127.0.0.1:$(ipc port)/status"
}

step "silent install"
install
for f in agent.exe console.exe frpc.exe uninstall.exe; do
  [ -f "$programs/$f" ] || fail "no $f in Program Files"
done
verify "$programs/uninstall.exe"
[ -f "$start_menu" ] || fail "no Start-menu entry"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] ||
  fail "no uninstall entry with the version"
[ "$(reg_value "$uninstall_key" QuietUninstallString)" = '"C:\Program Files\Corvane\uninstall.exe" /S' ] ||
  fail "no quiet uninstall command"
reg_is "$service_key" Start 0x2 || fail "the service does not start automatically"
reg_is "$service_key" ObjectName 'NT SERVICE\corvane-agent' ||
  fail "the service does not run as its own account: $(reg_value "$service_key" ObjectName)"
want_image='"C:\Program Files\Corvane\agent.exe" -service -server '"$server"' -data C:\ProgramData\corvane -control-users S-1-5-'
image=""
for _ in $(seq 1 25); do
  image="$(reg_value "$service_key" ImagePath)"
  [[ "$image" == "$want_image"* ]] && break
  sleep 0.2
done
[[ "$image" == "$want_image"* ]] || fail "the service runs: $image"
for _ in $(seq 1 100); do [ "$(service_state)" = RUNNING ] && break; sleep 0.2; done
[ "$(service_state)" = RUNNING ] || fail "the service is $(service_state)"

step "binding through the service's control channel"
wait_ipc
jwt="$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"username":"demo","password":"demo12345"}' \
  "$server/api/auth/login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')"
[ -n "$jwt" ] || fail "no sign-in at the development server"
bound="$(curl -sf -X POST -H "X-IPC-Token: $(ipc token)" -H 'Content-Type: application/json' \
  -d "{\"jwt\":\"$jwt\",\"name\":\"wine-pc\"}" "http://127.0.0.1:$(ipc port)/bind")" ||
  fail "the bind request failed"
case "$bound" in *'"bound":true,"machineId":1,"name":"wine-pc","serverUrl":"'"$server"'"'*) ;; *) fail "bind answered $bound" ;; esac
curl -sf -H "Authorization: Bearer $jwt" "$server/api/machines" | grep -q '"name":"wine-pc"' ||
  fail "the server has no machine wine-pc"

step "silent uninstall keeps the data directory"
uninstall
[ ! -e "$programs" ] || fail "program files left: $(ls "$programs")"
[ ! -e "$start_menu" ] || fail "the Start-menu entry is left"
! wine reg query "$service_key" >/dev/null 2>&1 || fail "the service is left"
! wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstall entry is left"
[ -f "$data/identity.json" ] || fail "the data directory was not kept"
[ ! -e "$data/ipc.json" ] || fail "the stopped service left ipc.json"

step "installed again, the service keeps the binding; /PURGE removes the data"
install
wait_ipc
case "$(agent_status)" in *'"bound":true,"machineId":1,'*) ;; *) fail "not bound after reinstall: $(agent_status)" ;; esac
uninstall /PURGE
[ ! -e "$programs" ] || fail "program files left"
[ ! -e "$data" ] || fail "the data directory is left: $(ls "$data")"

step "passed"
