#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cpack -G DEB builds a package with the right contents, fields, changelog
# and maintainer scripts, leaves the user's install manifest alone, and
# lintian finds nothing beyond lintian-allowed.
. "$(dirname "$0")/lib.sh"
need cpack dpkg-deb dpkg lintian readelf

# What the user installed from this build folder before packaging.
install_tree mine /opt/mine
cp "$build/install_manifest.txt" "$scratch/manifest"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; finish; }
arch=$(dpkg --print-architecture)
deb=$scratch/out/velmorand_${version}_$arch.deb
[ -f "$deb" ] || { fail "no $(basename "$deb") in: $(ls "$scratch/out")"; finish; }
cmp -s "$scratch/manifest" "$build/install_manifest.txt" || fail "cpack changed install_manifest.txt"

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $2, $6}' | LC_ALL=C sort >"$scratch/contents"
diff - "$scratch/contents" >"$scratch/diff" <<LIST || fail "contents differ: $(cat "$scratch/diff")"
$(LC_ALL=C sort <<FILES
root/root ./etc/velmorand/machine.conf
root/root ./usr/bin/os2sim
root/root ./usr/bin/velmorand
root/root ./usr/bin/velmorandctl
root/root ./lib/systemd/system/velmorand.service
root/root ./lib/udev/rules.d/90-velmorand-udisks.rules
root/root ./usr/libexec/velmorand/CMD.EXE
root/root ./usr/share/bash-completion/completions/os2sim
root/root ./usr/share/bash-completion/completions/velmorand
root/root ./usr/share/bash-completion/completions/velmorandctl
root/root ./usr/share/doc/velmorand/SECURITY.md
root/root ./usr/share/doc/velmorand/changelog.gz
root/root ./usr/share/doc/velmorand/copyright
root/root ./usr/share/man/man1/os2sim.1.gz
root/root ./usr/share/man/man1/velmorandctl.1.gz
root/root ./usr/share/man/man5/velmorand.conf.5.gz
root/root ./usr/share/man/man8/velmorand.8.gz
FILES
)
LIST

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmorand ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ "$(field Recommends)" = "dosfstools, exfatprogs, e2fsprogs, ntfs-3g" ] || fail "Recommends: $(field Recommends)"
maintainer=$(field Maintainer)
[[ "$maintainer" =~ ^[A-Z][^\<]*\ \<[^@\ ]+@[^@\ ]+\>$ ]] || fail "Maintainer: $maintainer"
grep -qiE 'seed|placeholder|example|noreply' <<<"$maintainer" && fail "Maintainer is a placeholder: $maintainer"
# Each library the daemon needs is named once, whether the link or the rule
# names it.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for package in libudev1 libblkid1 libmount1 libinih1 libcryptsetup12 libc6; do
  count=$(grep -cx "$package" <<<"$depends" || true)
  [ "$count" = 1 ] || fail "Depends names $package $count times: $(field Depends)"
done
# Each with the version its symbols need, from dpkg-shlibdeps.
for package in libudev1 libblkid1 libmount1 libinih1 libcryptsetup12 libc6; do
  field Depends | tr ',' '\n' | grep -q "^ *$package (>= " || fail "Depends names no version of $package: $(field Depends)"
done
# The daemon tells systemd of its readiness itself: no libsystemd (nor what
# it brings in: liblzma, libzstd, libgcrypt) in the package or the link.
grep -qx libsystemd0 <<<"$depends" && fail "Depends names libsystemd0: $(field Depends)"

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
# Made from NEWS: as many entries as NEWS has versions, the first entry's text
# the first version's, and a date that dpkg reads.
entries=$(grep -c '^velmorand (' "$scratch/changelog")
[ "$entries" = "$(grep -c '^Version ' "$source/NEWS")" ] || fail "changelog has $entries entries"
sed -n '/^Version /,/^Version /{/^Version \|^=*$/d;p}' "$source/NEWS" | sed 's/^/  /' >"$scratch/news-first"
sed -n '3,/^ -- /{/^ -- /d;/^$/d;p}' "$scratch/changelog" >"$scratch/changelog-first"
diff <(grep -v '^ *$' "$scratch/news-first") "$scratch/changelog-first" >"$scratch/diff" ||
  fail "changelog's first entry is not NEWS's: $(cat "$scratch/diff")"
command -v dpkg-parsechangelog >/dev/null 2>&1 && {
  dpkg-parsechangelog -l "$scratch/changelog" -S Date >/dev/null 2>"$scratch/parse.err" && [ ! -s "$scratch/parse.err" ] ||
    fail "dpkg-parsechangelog: $(cat "$scratch/parse.err")"
}
cmp -s "$scratch/files/usr/share/doc/velmorand/copyright" "$source/packaging/debian/copyright" ||
  fail "the copyright file is not packaging/debian/copyright"
grep -qx 'ExecStart=/usr/bin/velmorand -s -c' "$scratch/files/lib/systemd/system/velmorand.service" ||
  fail "packaged unit does not start /usr/bin/velmorand"

for program in usr/bin/velmorand usr/bin/velmorandctl usr/bin/os2sim usr/libexec/velmorand/CMD.EXE; do
  readelf -dW "$scratch/files/$program" | grep -q 'NEEDED.*libsystemd' && fail "/$program links libsystemd"
done

# Errors and warnings, each allowed only with a reason in lintian-allowed.
lintian_clean "$deb"

finish
