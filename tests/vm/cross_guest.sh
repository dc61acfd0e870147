#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The guest of another architecture from the native build's tests: the
# release preset of that architecture is cross-built into BUILD/cross-ARCH
# (the folder packaging_cross_ARCH makes its package from, so that CI builds
# it once), and its programs run in that architecture's guest. Skipped (77)
# without the cross tools, as the package test is; VELMORAND_REQUIRE_CROSS=1
# makes that a failure.
# Usage: cross_guest.sh BUILD SOURCE VERSION DEBIAN_ARCH GUEST_ARCH PYTHON
set -euo pipefail
build=$1 source=$2 version=$3 arch=$4 guest=$5 python=$6
case $arch in
  armhf) triplet=arm-linux-gnueabihf ;;
  arm64) triplet=aarch64-linux-gnu ;;
  *) echo "usage: cross_guest.sh BUILD SOURCE VERSION armhf|arm64 GUEST_ARCH PYTHON" >&2; exit 2 ;;
esac
missing=
for tool in cmake ninja "$triplet-g++"; do
  command -v "$tool" >/dev/null 2>&1 || missing+="$tool "
done
for library in libudev libblkid libmount libinih; do
  [ -e "/usr/lib/$triplet/$library.so" ] || missing+="$library-dev:$arch "
done
if [ -n "$missing" ]; then
  reason="the $arch guest needs its cross-build: $missing(Debian: crossbuild-essential-$arch and the :$arch -dev packages)"
  if [ "${VELMORAND_REQUIRE_CROSS:-}" = 1 ]; then
    echo "FAIL: $reason, and VELMORAND_REQUIRE_CROSS=1"
    exit 1
  fi
  echo "SKIP: $reason"
  exit 77
fi
folder=$build/cross-$arch
log=$build/cross-$arch.log
{ (cd "$source" && cmake --preset "release-$arch" -B "$folder") && cmake --build "$folder"; } >"$log" 2>&1 ||
  { tail -n 30 "$log"; echo "FAIL: the $arch release build failed"; exit 1; }
exec "$python" "$source/tests/vm/vm_test.py" --arch "$guest" --version "$version" --cache "$build/vm-cache" \
  --velmorand "$folder/velmorand" --cmd-exe "$folder/interpreter/CMD.EXE" --velmorandctl "$folder/velmorandctl"
