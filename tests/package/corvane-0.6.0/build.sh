#!/usr/bin/env bash
# Makes 0.6.0's corvane package, the one release that held the agent and the
# console together, for the upgrade test: its control data, maintainer
# scripts, unit and settings file as released (kept in this folder), around
# the programs of this build (the agent's data is the same in both).
#
#   tests/package/corvane-0.6.0/build.sh AGENT_DEB CONSOLE_DEB OUT_DEB
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
agent_deb=$(realpath "${1:?usage: build.sh AGENT_DEB CONSOLE_DEB OUT_DEB}")
console_deb=$(realpath "${2:?usage: build.sh AGENT_DEB CONSOLE_DEB OUT_DEB}")
out=${3:?usage: build.sh AGENT_DEB CONSOLE_DEB OUT_DEB}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
dpkg-deb -x "$agent_deb" "$tree"
dpkg-deb -x "$console_deb" "$tree"
rm -rf "$tree/usr/share/doc"/*
install -D -m 0644 "$here/../../../README.md" "$tree/usr/share/doc/corvane/README.md"
install -m 0644 "$here/corvane-agent.service" "$tree/lib/systemd/system/corvane-agent.service"
install -m 0644 "$here/corvane-agent.default" "$tree/etc/default/corvane-agent"

# 0.6.0 depended on what both programs load (the console's desktop libraries
# among them) and on adduser.
depends=$( (dpkg-deb -f "$agent_deb" Depends; dpkg-deb -f "$console_deb" Depends) |
  tr ',' '\n' | sed 's/^ *//' | grep -v '^corvane' | sort -u | paste -sd, | sed 's/,/, /g')
mkdir -p "$tree/DEBIAN"
cat >"$tree/DEBIAN/control" <<CONTROL
Package: corvane
Version: 0.6.0
Architecture: amd64
Maintainer: Corvane developers <dev@corvane.invalid>
Section: net
Priority: optional
Depends: $depends
Recommends: xrdp, freerdp2-x11, fonts-noto-color-emoji
Description: remote desktop to your machines behind NAT, through a relay
 Corvane 0.6.0, the agent and the console in one package.
CONTROL
for script in postinst prerm postrm; do install -m 0755 "$here/$script" "$tree/DEBIAN/$script"; done
install -m 0644 "$here/conffiles" "$tree/DEBIAN/conffiles"
dpkg-deb --root-owner-group -Zxz -b "$tree" "$out" >/dev/null
