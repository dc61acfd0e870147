#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The version is written once, in project() of CMakeLists.txt: no other file
# of the source names it, but NEWS, whose newest entry must be this version.
. "$(dirname "$0")/lib.sh"
need grep

cd "$source"
if [ -e .git ] && command -v git >/dev/null 2>&1; then
  git ls-files -z >"$scratch/files"
else
  find . -path ./.git -prune -o -path './build*' -prune -o -type f -printf '%P\0' >"$scratch/files"
fi
[ -s "$scratch/files" ] || { fail "no source files found"; finish; }
pattern="(^|[^0-9.])${version//./\\.}($|[^0-9])"
xargs -0 grep -nE -- "$pattern" <"$scratch/files" >"$scratch/copies" || true
grep -vE "^CMakeLists.txt:[0-9]+:project\\(velmorand VERSION ${version//./\\.} |^NEWS:[0-9]+:Version ${version//./\\.}( \\(.*\\))?\$" \
  "$scratch/copies" >"$scratch/others" || true
[ -s "$scratch/others" ] && fail "the version is written out again: $(cat "$scratch/others")"
grep -qE "^CMakeLists.txt:[0-9]+:project\\(velmorand VERSION " "$scratch/copies" ||
  fail "CMakeLists.txt's project() does not hold $version"
first=$(grep -m 1 '^Version ' NEWS || true)
[ "${first%% (*}" = "Version $version" ] || fail "NEWS begins with '$first', not Version $version"

finish
