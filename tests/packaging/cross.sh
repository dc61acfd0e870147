#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package of another Debian architecture ($5: arm64 or armhf), made as the
# README says from the same sources and version with its release preset and
# toolchain file: it names that architecture, asks for that architecture's
# libraries, its programs are the target's and hardened as the native ones
# are, and lintian finds nothing beyond lintian-allowed. Skipped (77) without
# the cross tools; VELMORAND_REQUIRE_CROSS=1 (set by .ci/run) makes that a
# failure.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/../cross_tools.sh"
arch=$5
case $arch in
  arm64) machine=AArch64 ;;
  armhf) machine=ARM ;;
  *) echo "usage: cross.sh BUILD SOURCE VERSION DAEMON arm64|armhf" >&2; exit 2 ;;
esac
need_cross "$arch" cpack dpkg-deb dpkg-architecture readelf lintian

# Kept in the build folder: the armhf guest (vm_armhf) runs the same build.
folder=$build/cross-$arch
(cd "$source" && cmake --preset "release-$arch" -B "$folder") >"$scratch/configure.log" 2>&1 ||
  { tail -n 30 "$scratch/configure.log"; fail "cmake --preset release-$arch failed"; finish; }
cmake --build "$folder" >"$scratch/build.log" 2>&1 ||
  { tail -n 30 "$scratch/build.log"; fail "the $arch release build failed"; finish; }
(cd "$folder" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; finish; }
deb=$scratch/out/velmorand_${version}_$arch.deb
[ -f "$deb" ] || { fail "no $(basename "$deb") in: $(ls "$scratch/out")"; finish; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
# The same libraries as the native package asks for, each once, with the
# versions that the target's own symbols files give (dpkg-shlibdeps reads
# those of the :$arch packages).
names() { tr ',' '\n' | sed 's/^ *//; s/ .*//' | LC_ALL=C sort; }
depends=$(field Depends | names)
for package in libudev1 libblkid1 libmount1 libinih1 libcryptsetup12 libc6; do
  count=$(grep -cx "$package" <<<"$depends" || true)
  [ "$count" = 1 ] || fail "Depends names $package $count times: $(field Depends)"
done
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/native" >"$scratch/native.log" 2>&1 ||
  { cat "$scratch/native.log"; fail "cpack of the native build failed"; finish; }
native=$(dpkg-deb -f "$scratch/native"/velmorand_*.deb Depends)
[ "$depends" = "$(names <<<"$native")" ] ||
  fail "Depends of $arch: $(field Depends); of the native package: $native"

check_hardened "$deb"
for program in usr/bin/velmorand usr/bin/velmorandctl usr/bin/os2sim usr/libexec/velmorand/CMD.EXE; do
  readelf -hW "$scratch/files/$program" | grep -q "Machine: *$machine\$" ||
    fail "/$program is not an $arch program: $(readelf -hW "$scratch/files/$program" | grep Machine)"
done
lintian_clean "$deb"

finish
