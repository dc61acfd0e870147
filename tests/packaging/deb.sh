#!/usr/bin/env bash
# cpack -G DEB builds a package with the right contents, fields and
# maintainer scripts, and lintian finds nothing beyond lintian-allowed.
. "$(dirname "$0")/lib.sh"
need cpack dpkg-deb dpkg lintian

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; finish; }
arch=$(dpkg --print-architecture)
deb=$scratch/out/velmorand_${version}_$arch.deb
[ -f "$deb" ] || { fail "no $(basename "$deb") in: $(ls "$scratch/out")"; finish; }

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $2, $6}' >"$scratch/contents"
diff - "$scratch/contents" >"$scratch/diff" <<LIST || fail "contents differ: $(cat "$scratch/diff")"
root/root ./etc/velmorand/machine.conf
root/root ./usr/bin/os2sim
root/root ./usr/bin/velmorand
root/root ./usr/bin/velmorandctl
root/root ./usr/lib/systemd/system/velmorand.service
root/root ./usr/libexec/velmorand/CMD.EXE
root/root ./usr/share/bash-completion/completions/velmorand
root/root ./usr/share/bash-completion/completions/velmorandctl
root/root ./usr/share/doc/velmorand/SECURITY.md
root/root ./usr/share/doc/velmorand/changelog.gz
root/root ./usr/share/man/man1/os2sim.1.gz
root/root ./usr/share/man/man1/velmorandctl.1.gz
root/root ./usr/share/man/man5/velmorand.conf.5.gz
root/root ./usr/share/man/man8/velmorand.8.gz
LIST

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmorand ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ "$(field Recommends)" = "dosfstools, exfatprogs, e2fsprogs, ntfs-3g" ] || fail "Recommends: $(field Recommends)"
# Each library the daemon needs is named once, whether the link or the rule
# names it.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for package in libudev1 libblkid1 libmount1 libinih1 libc6; do
  count=$(grep -cx "$package" <<<"$depends" || true)
  [ "$count" = 1 ] || fail "Depends names $package $count times: $(field Depends)"
done

mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  file=$scratch/control/$script
  [ -x "$file" ] || { fail "no executable $script"; continue; }
  sh -n "$file" || fail "$script does not parse"
  cmp -s "$file" "$source/packaging/debian/$script" || fail "$script is not packaging/debian/$script"
done
# The settings file is the administrator's once installed.
[ "$(cat "$scratch/control/conffiles" 2>/dev/null)" = /etc/velmorand/machine.conf ] ||
  fail "conffiles: $(cat "$scratch/control/conffiles" 2>/dev/null || echo none)"
dpkg-deb -x "$deb" "$scratch/files"
cmp -s "$scratch/files/etc/velmorand/machine.conf" "$source/packaging/machine.conf" ||
  fail "the packaged settings file is not packaging/machine.conf"
zcat "$scratch/files/usr/share/doc/velmorand/changelog.gz" >"$scratch/changelog"
head -n 1 "$scratch/changelog" | grep -F "velmorand ($version)" >/dev/null ||
  fail "changelog does not begin with version $version"
grep -qx 'ExecStart=/usr/bin/velmorand -s -c' "$scratch/files/usr/lib/systemd/system/velmorand.service" ||
  fail "packaged unit does not start /usr/bin/velmorand"

# Errors and warnings, each allowed only with a reason in lintian-allowed.
TMPDIR="$scratch" lintian --fail-on none "$deb" >"$scratch/lintian" 2>"$scratch/lintian.err" ||
  fail "lintian failed: $(cat "$scratch/lintian.err")"
allowed=$(sed -n 's/^\([a-z0-9][a-z0-9-]*\) .*/\1/p' "$(dirname "$0")/lintian-allowed")
while IFS= read -r line; do
  tag=$(sed -n 's/^[EW]: velmorand[^:]*: \([^ ]*\).*/\1/p' <<<"$line")
  [ -n "$tag" ] || continue
  grep -qx "$tag" <<<"$allowed" || fail "lintian: $line"
done <"$scratch/lintian"

finish
