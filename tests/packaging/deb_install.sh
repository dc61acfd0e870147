#!/usr/bin/env bash
# The .deb installs into a scratch root, enables the service there (not on
# this machine), survives a reinstall, and goes without a trace on removal
# and purge. Maintainer scripts run outside a chroot with DPKG_ROOT set, as
# dpkg --force-script-chrootless runs them.
. "$(dirname "$0")/lib.sh"
need cpack dpkg
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: installing with dpkg --root needs root"
  exit 77
fi

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; finish; }
deb=$scratch/out/velmorand_${version}_$(dpkg --print-architecture).deb

root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
in_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >>"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg $*"; }
}
# All but dpkg's own database.
left_in_root() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print | LC_ALL=C sort); }

host_link=/etc/systemd/system/multi-user.target.wants/velmorand.service
host_had_link=no
[ -e "$host_link" ] || [ -L "$host_link" ] && host_had_link=yes

in_root -i "$deb"
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' velmorand)" = "install ok installed" ] ||
  fail "velmorand is not installed in the root"
for file in usr/bin/velmorand usr/bin/os2sim usr/libexec/velmorand/CMD.EXE; do
  [ -x "$root/$file" ] || fail "$file is missing in the root"
done
[ -f "$root/etc/velmorand/machine.conf" ] || fail "etc/velmorand/machine.conf is missing in the root"
link=$root/etc/systemd/system/multi-user.target.wants/velmorand.service
[ "$(readlink "$link")" = "$(unit_path /usr)" ] ||
  fail "the service is not enabled in the root: $(readlink "$link" || echo no link)"
if [ "$host_had_link" = no ] && { [ -e "$host_link" ] || [ -L "$host_link" ]; }; then
  fail "installing into the root enabled the service on this machine"
fi

echo '# changed by the administrator' >>"$root/etc/velmorand/machine.conf"
in_root -i "$deb"  # an upgrade to the same version: postinst configure with the old version
grep -qx '# changed by the administrator' "$root/etc/velmorand/machine.conf" ||
  fail "reinstall replaced the changed settings file"
[ "$(readlink "$link")" = "$(unit_path /usr)" ] || fail "reinstall lost the enablement"

mkdir -p "$root/var/lib/velmorand"
echo 'E stick' >"$root/var/lib/velmorand/letters"
in_root -r velmorand
[ -e "$root/usr/bin/velmorand" ] && fail "remove left usr/bin/velmorand"
[ "$(readlink "$root/etc/systemd/system/velmorand.service")" = /dev/null ] ||
  fail "remove did not mask the removed unit"
[ -f "$root/var/lib/velmorand/letters" ] || fail "remove took the remembered letters"
[ -f "$root/etc/velmorand/machine.conf" ] || fail "remove took the settings file, a conffile"

in_root -P velmorand
left=$(left_in_root)
[ -z "$left" ] || fail "purge left: $left"
[ -d "$root/var/lib/velmorand" ] && fail "purge left var/lib/velmorand"
dpkg-query --admindir="$root/var/lib/dpkg" -W velmorand >/dev/null 2>&1 && fail "purge left velmorand known to dpkg"

finish
