# Shared by the Debian package tests (sourced): the tally of checks, reading
# the package file, and the unit's command line as systemd expands it.
#
# The sourcing script sets `deb` and `contents` (dpkg-deb -c output) before
# it uses has_entry or field, `work` (a scratch folder) before install_deb and
# verify_unit, fills the associative array `env` before it calls unit_args,
# and defines finish (called by fatal).

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

passed=0
failed=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}
fatal() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
  finish
}

has_entry() {  # has_entry MODE PATH [-> TARGET]
  awk -v mode="$1" -v path="$2" -v target="${3:-}" '
    $1 == mode && $2 == "root/root" && $6 == path && (target == "" || ($7 == "->" && $8 == target)) { found = 1 }
    END { exit !found }' "$contents"
}

field() { dpkg-deb -f "$deb" "$1"; }

# The words of an ExecStart line as systemd passes them: ${VAR} is one
# argument, $VAR splits at white space; into the array `args`.
unit_args() {  # unit_args EXEC_START
  args=()
  local word
  for word in $1; do
    if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then
      args+=("${env[${BASH_REMATCH[1]}]:-}")
    elif [[ $word =~ ^\$([A-Z_]+)$ ]]; then
      read -ra split <<<"${env[${BASH_REMATCH[1]}]:-}"
      args+=("${split[@]}")
    else
      args+=("$word")
    fi
  done
}

# Installs the package files (by default $deb) with apt (its output in
# $work/install.log); a failure ends the test. Sets `installed` so the
# clean-up purges them.
install_deb() {  # install_deb [DEB...]
  installed=1
  [ $# -gt 0 ] || set -- "$deb"
  if ! $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fatal "apt-get install $*"
  fi
}

# systemd-analyze's verdict on the installed unit, where it is installed.
verify_unit() {  # verify_unit UNIT_FILE
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "$(basename "$0"): systemd-analyze is not installed; the unit was not verified" >&2
    return
  fi
  if $SUDO systemd-analyze verify "$1" >"$work/verify.log" 2>&1; then
    check "systemd-analyze verify" true
  else
    cat "$work/verify.log" >&2
    check "systemd-analyze verify" false
  fi
}
