#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package made as the README says, from the release preset: each program
# in it is position-independent, with RELRO and BIND_NOW, the stack protector
# and fortified calls; lintian finds no hardening tag; and the same build
# packaged twice gives the same bytes.
. "$(dirname "$0")/lib.sh"
need cmake ninja cpack dpkg-deb readelf lintian

release=$scratch/build-release
(cd "$source" && cmake --preset release -B "$release") >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "cmake --preset release failed"; finish; }
cmake --build "$release" >"$scratch/build.log" 2>&1 ||
  { tail -n 30 "$scratch/build.log"; fail "the release build failed"; finish; }
for n in 1 2; do
  [ "$n" = 2 ] && sleep 1.1  # a file time taken from the clock would differ
  (cd "$release" && cpack -G DEB -B "$scratch/out$n") >"$scratch/cpack$n.log" 2>&1 ||
    { cat "$scratch/cpack$n.log"; fail "cpack failed"; finish; }
done
deb=$scratch/out1/velmorand_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { fail "no $(basename "$deb") in: $(ls "$scratch/out1")"; finish; }
cmp -s "$deb" "$scratch/out2/$(basename "$deb")" || fail "two packages of one build differ"

check_hardened "$deb"

finish
