#!/usr/bin/env bash
# Checks the systemd unit: it must pass `systemd-analyze verify`, keep the
# hardening directives we rely on, and stay at a low exposure level in
# `systemd-analyze security`. Skipped (exit 77) where systemd-analyze is missing,
# except when CI is set.
#
# Usage: systemd_unit_test.sh PATH_TO_UNIT
set -euo pipefail

unit=${1:?usage: systemd_unit_test.sh PATH_TO_UNIT}
root=$(cd "$(dirname "$0")/../.." && pwd)

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIPPED: systemd-analyze not found"
    [[ -n "${CI:-}" ]] && exit 1
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# verify wants the ExecStart binary and the Documentation= man page to exist;
# the package is not installed here, so stand in for both.
sed 's#^ExecStart=/usr/bin/matchserver#ExecStart=/bin/true#' "$unit" >"$work/matchserver.service"
mkdir -p "$work/man/man1"
cp "$root/man/matchserver.1" "$root/man/matchctl.1" "$work/man/man1/"

failed=0
if ! (cd "$work" && MANPATH="$work/man" timeout 30 systemd-analyze verify "$work/matchserver.service"); then
    echo "FAIL: systemd-analyze verify"
    failed=1
fi

required=(
    "User=matchserver"
    "KillSignal=SIGINT"
    "Type=notify"
    "WatchdogSec=10s"
    "ExecReload=/bin/kill -USR2 \$MAINPID"
    "NotifyAccess=all"
    "Restart=always"
    "RestartPreventExitStatus=2"
    "NoNewPrivileges=yes"
    "ProtectSystem=strict"
    "ProtectHome=yes"
    "PrivateTmp=yes"
    "PrivateDevices=yes"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"
    "MemoryDenyWriteExecute=yes"
    "CapabilityBoundingSet="
    "ExecStart=/usr/bin/matchserver --port 7788"
)
for line in "${required[@]}"; do
    if ! grep -qxF "$line" "$unit"; then
        echo "FAIL: the unit lacks '$line'"
        failed=1
    fi
done

# Exposure is reported from 0.0 (locked down) to 10.0; the threshold is in tenths.
if ! timeout 30 systemd-analyze security --offline=yes --threshold=20 "$work/matchserver.service" >"$work/security.txt" 2>&1; then
    echo "FAIL: exposure above 2.0:"
    tail -1 "$work/security.txt"
    failed=1
fi

[[ $failed == 0 ]] && echo "systemd unit: verified, hardened ($(tail -1 "$work/security.txt" | sed 's/.*: //'))"
exit $failed
