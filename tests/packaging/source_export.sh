#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package is the same whatever the build machine has and whatever the
# source's files' times: two exports of the source without git, one with
# every file dated 2001 and configured where pkg-config knows no systemd,
# udev or libsystemd (as on a minimal build root), the other dated now on this machine, give the same .deb byte for
# byte, with the unit and the rule in Debian 12's /lib folders and every
# Depends versioned; and without dpkg-shlibdeps cpack refuses, saying what
# is missing, rather than make a package whose Depends name no versions.
. "$(dirname "$0")/lib.sh"
need cmake ninja cpack dpkg-deb pkg-config tar

# The source as a tarball or "git archive" gives it: no .git, no build.
for copy in old new; do
  mkdir "$scratch/$copy"
  tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$scratch/$copy" -xf -
done
find "$scratch/old" -exec touch -h -d '2001-02-03 04:05:06' {} +
# pkg-config without systemd and udev, and without libsystemd.
mkdir "$scratch/pc"
for folder in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
  for file in "$folder"/*.pc; do
    case $(basename "$file") in systemd.pc | udev.pc | libsystemd.pc) continue ;; esac
    [ -e "$file" ] && [ ! -e "$scratch/pc/$(basename "$file")" ] && ln -s "$file" "$scratch/pc/"
  done
done

package() {  # $1: the copy; the rest: its environment
  local copy=$1
  shift
  (cd "$scratch/$copy" && env -u SOURCE_DATE_EPOCH "$@" cmake --preset release -B "$scratch/build-$copy") \
    >"$scratch/configure-$copy.log" 2>&1 || { tail -n 30 "$scratch/configure-$copy.log"; return 1; }
  cmake --build "$scratch/build-$copy" >"$scratch/build-$copy.log" 2>&1 ||
    { tail -n 30 "$scratch/build-$copy.log"; return 1; }
  (cd "$scratch/build-$copy" && env -u SOURCE_DATE_EPOCH cpack -G DEB -B "$scratch/out-$copy") \
    >"$scratch/cpack-$copy.log" 2>&1 || { cat "$scratch/cpack-$copy.log"; return 1; }
}
package old PKG_CONFIG_LIBDIR="$scratch/pc" PKG_CONFIG_PATH= || { fail "the minimal build's package failed"; finish; }
package new || { fail "the second export's package failed"; finish; }
name=velmorand_${version}_$(dpkg --print-architecture).deb
old=$scratch/out-old/$name
[ -f "$old" ] || { fail "no $name in: $(ls "$scratch/out-old")"; finish; }
cmp -s "$old" "$scratch/out-new/$name" ||
  fail "the two exports' packages differ: $(diff <(dpkg-deb -I "$old"; dpkg-deb -c "$old") \
    <(dpkg-deb -I "$scratch/out-new/$name"; dpkg-deb -c "$scratch/out-new/$name") | head -n 20)"
contents=$(dpkg-deb -c "$old")
for path in ./lib/systemd/system/velmorand.service ./lib/udev/rules.d/90-velmorand-udisks.rules; do
  grep -q " $path\$" <<<"$contents" || fail "the minimal build's package has no $path"
done
depends=$(dpkg-deb -f "$old" Depends)
tr ',' '\n' <<<"$depends" | grep -v '(>= ' && fail "the minimal build's Depends name a package without a version: $depends"

# Without dpkg-shlibdeps (dpkg-dev), cpack fails and says why.
cmake -S "$scratch/old" -B "$scratch/build-old" -DVELMORAND_DPKG_SHLIBDEPS=/nonexistent/dpkg-shlibdeps >"$scratch/none.log" 2>&1 ||
  fail "configuring without dpkg-shlibdeps failed: $(tail -n 5 "$scratch/none.log")"
if (cd "$scratch/build-old" && cpack -G DEB -B "$scratch/out-none") >"$scratch/cpack-none.log" 2>&1; then
  fail "cpack made a package without dpkg-shlibdeps"
fi
tr -s ' \n' ' ' <"$scratch/cpack-none.log" | grep -q 'needs dpkg-shlibdeps for its Depends (Debian: apt-get install dpkg-dev)' ||
  fail "cpack without dpkg-shlibdeps did not say why: $(tail -n 5 "$scratch/cpack-none.log")"
ls "$scratch/out-none"/*.deb >/dev/null 2>&1 && fail "a package was left without dpkg-shlibdeps"

finish
