#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The guest of another architecture from the native build's tests: the
# release preset of that architecture is cross-built into BUILD/cross-ARCH
# (the folder packaging_cross_ARCH makes its package from, so that CI builds
# it once), and its programs run in that architecture's guest. Skipped (77)
# without the cross tools, as the package test is (need_cross);
# VELMORAND_REQUIRE_CROSS=1 makes that a failure.
# Usage: cross_guest.sh BUILD SOURCE VERSION DEBIAN_ARCH GUEST_ARCH PYTHON
set -euo pipefail
build=$1 source=$2 version=$3 arch=$4 guest=$5 python=$6
. "$source/tests/cross_tools.sh"
need_cross "$arch"
folder=$build/cross-$arch
log=$build/cross-$arch.log
{ (cd "$source" && cmake --preset "release-$arch" -B "$folder") && cmake --build "$folder"; } >"$log" 2>&1 ||
  { tail -n 30 "$log"; echo "FAIL: the $arch release build failed"; exit 1; }
exec "$python" "$source/tests/vm/vm_test.py" --arch "$guest" --version "$version" --cache "$build/vm-cache" \
  --velmorand "$folder/velmorand" --cmd-exe "$folder/interpreter/CMD.EXE" --velmorandctl "$folder/velmorandctl"
