#!/usr/bin/env bash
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

dpkg-deb -x "$deb" "$scratch/files"
programs=
while IFS= read -r file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  name=${file#"$scratch/files"}
  programs+="$name "
  readelf -hW "$file" | grep -q 'Type: *DYN' || fail "$name is not position-independent"
  readelf -dW "$file" >"$scratch/dynamic"
  grep -q 'FLAGS_1).*PIE' "$scratch/dynamic" || fail "$name is not marked PIE"
  grep -qE 'BIND_NOW|FLAGS_1\).* NOW' "$scratch/dynamic" || fail "$name lacks BIND_NOW"
  readelf -lW "$file" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
  readelf --dyn-syms -W "$file" >"$scratch/symbols"
  grep -q ' __stack_chk_fail@' "$scratch/symbols" || fail "$name has no stack protector"
  grep -qE ' __[a-z]+_chk@' "$scratch/symbols" || fail "$name calls no fortified function"
done < <(find "$scratch/files" -type f)
for name in /usr/bin/velmorand /usr/bin/os2sim /usr/libexec/velmorand/CMD.EXE; do
  [[ " $programs" == *" $name "* ]] || fail "$name is not among the package's ELF files: $programs"
done

TMPDIR="$scratch" lintian --fail-on none "$deb" >"$scratch/lintian" 2>"$scratch/lintian.err" ||
  fail "lintian failed: $(cat "$scratch/lintian.err")"
grep hardening "$scratch/lintian" && fail "lintian tags the binaries"

finish
