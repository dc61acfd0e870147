#!/usr/bin/env bash
# Warnings are errors only where they are asked for (and CMake's switch to
# refuse that wins), the hardening flags are there in an optimized build, and
# a distribution's own fortify level is kept rather than defined twice.
. "$(dirname "$0")/lib.sh"
need cmake ninja

# The compile command of daemon/main.cc in a folder configured with "$@".
command_of_main() {
  local dir=$scratch/$1
  shift
  if ! cmake -S "$source" -B "$dir" -G Ninja -DVELMORAND_TESTS=OFF "$@" >"$dir.log" 2>&1; then
    fail "configure $*: $(tail -n 5 "$dir.log")"
    return
  fi
  grep -o '"command": "[^"]*daemon/main\.cc[^"]*"' "$dir/compile_commands.json" | head -n 1
}

plain=$(command_of_main plain -DCMAKE_BUILD_TYPE=Release)
asked=$(command_of_main asked -DCMAKE_BUILD_TYPE=Release -DVELMORAND_WERROR=ON)
refused=$(command_of_main refused -DCMAKE_BUILD_TYPE=Release -DVELMORAND_WERROR=ON --compile-no-warning-as-error)
distro=$(CXXFLAGS="-O2 -D_FORTIFY_SOURCE=3" command_of_main distro -DCMAKE_BUILD_TYPE=None)
[ -n "$plain" ] || fail "no compile command for daemon/main.cc"

grep -q -- '-Werror' <<<"$plain" && fail "a plain configure makes warnings errors: $plain"
grep -q -- '-Werror' <<<"$asked" || fail "VELMORAND_WERROR=ON does not: $asked"
grep -q -- '-Werror' <<<"$refused" && fail "--compile-no-warning-as-error is not heeded: $refused"
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPI; do
  grep -q -- "$flag" <<<"$plain" || fail "the Release build lacks $flag (-fPI: -fPIC or -fPIE): $plain"
done
count=$(grep -o -- '-D_FORTIFY_SOURCE=[0-9]' <<<"$distro" | sort -u | tr '\n' ' ')
[ "$count" = "-D_FORTIFY_SOURCE=3 " ] || fail "with the distribution's fortify level: $count"

finish
