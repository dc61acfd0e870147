#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed unit passes systemd-analyze verify, its exposure does not
# rise above the recorded score, and it keeps out every option that would
# hide the daemon's mounts from the rest of the system.
. "$(dirname "$0")/lib.sh"
need cmake systemd-analyze
threshold=38  # exposure 3.8, as packaging/SECURITY.md records it

root=$scratch/root
install_tree root /usr
unit=$root$(unit_path /usr)

# Only this unit, not the targets it names, which a scratch root lacks; the
# man page of Documentation= is looked up in the installed tree.
if ! MANPATH=$root/usr/share/man systemd-analyze verify --man=yes --recursive-errors=no --root="$root" \
  velmorand.service >"$scratch/verify" 2>&1; then
  fail "systemd-analyze verify: $(cat "$scratch/verify")"
fi
[ -s "$scratch/verify" ] && fail "systemd-analyze verify says: $(cat "$scratch/verify")"

if ! systemd-analyze security --offline=true --root="$root" --threshold=$threshold velmorand.service \
  >"$scratch/security" 2>&1; then
  fail "exposure above $threshold: $(grep 'Overall exposure' "$scratch/security")"
fi
grep -q 'Overall exposure level for velmorand.service' "$scratch/security" ||
  fail "systemd-analyze security gave no score: $(cat "$scratch/security")"

# Each of these gives the service a mount namespace of its own (or, for
# PrivateNetwork=, cuts it off from device events; for User= and
# PrivateUsers=, from the rights to mount).
for key in ProtectSystem ProtectHome PrivateTmp PrivateDevices PrivateMounts PrivateIPC PrivateNetwork \
  PrivateUsers ProtectKernelTunables ProtectKernelModules ProtectKernelLogs ProtectControlGroups \
  ProtectProc ProcSubset ReadWritePaths ReadOnlyPaths InaccessiblePaths ExecPaths NoExecPaths \
  TemporaryFileSystem BindPaths BindReadOnlyPaths MountFlags MountAPIVFS RootDirectory RootImage \
  LogNamespace User DynamicUser; do
  grep -q "^$key=" "$unit" && fail "the unit sets $key="
done

# The settings the daemon's work rests on.
while IFS= read -r line; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks: $line"
done <<'LINES'
Type=notify
KillSignal=SIGTERM
KillMode=mixed
Restart=on-failure
RestartPreventExitStatus=1
RuntimeDirectory=velmorand velmorand/pipes
RuntimeDirectoryPreserve=yes
StateDirectory=velmorand
CapabilityBoundingSet=CAP_SYS_ADMIN CAP_SYS_TTY_CONFIG CAP_SETGID CAP_SETUID
SystemCallFilter=~@resources
RestrictAddressFamilies=AF_UNIX AF_NETLINK
DeviceAllow=block-sd rw
LINES

finish
