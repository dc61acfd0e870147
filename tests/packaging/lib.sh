# SPDX-License-Identifier: MIT
# Shared by the packaging tests: sourced, never run.
# Every test gets the build folder, the source folder and the project version
# as $1 $2 $3, and a scratch folder $scratch that goes when the test ends.
set -euo pipefail

build=$1
source=$2
version=$3

# The tests compare through process substitution, which is /dev/fd/N.
[ -e /dev/fd/0 ] || { echo "SKIP: no /dev/fd here (it needs /proc)"; exit 77; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmorand-packaging.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Skips the test (CTest SKIP_RETURN_CODE 77) when a tool is missing.
need() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

# The unit's and the udev rule's folders as configured (absolute, or below
# the install prefix), and Debian 12's own, which the prefix /usr takes when
# none is configured.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
unit_dir=$(cached VELMORAND_SYSTEMD_UNIT_DIR)
rules_dir=$(cached VELMORAND_UDEV_RULES_DIR)
# The installed path of the file $4 for the prefix $1, of the folder $2 as
# configured, $3 below any prefix but /usr, which takes $5.
installed_path() {
  local dir=$2
  if [ -z "$dir" ]; then
    dir=$3
    [ "$1" = /usr ] && dir=$5
  fi
  case $dir in
    /*) echo "$dir/$4" ;;
    *) echo "$1/$dir/$4" ;;
  esac
}
unit_path() { installed_path "$1" "$unit_dir" lib/systemd/system velmorand.service /lib/systemd/system; }
rules_path() { installed_path "$1" "$rules_dir" lib/udev/rules.d 90-velmorand-udisks.rules /lib/udev/rules.d; }

# Installs the project into $scratch/$1 under the prefix $2.
install_tree() {
  DESTDIR="$scratch/$1" cmake --install "$build" --prefix "$2" >"$scratch/install-$1.log"
}

# The files (not folders) below a tree, one relative path a line, sorted.
files_below() {
  (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

# lintian on the package $1: each error and warning must be allowed, with a
# reason, in lintian-allowed.
lintian_clean() {
  TMPDIR="$scratch" lintian --fail-on none "$1" >"$scratch/lintian" 2>"$scratch/lintian.err" ||
    fail "lintian failed: $(cat "$scratch/lintian.err")"
  local allowed line tag
  allowed=$(sed -n 's/^\([a-z0-9][a-z0-9-]*\) .*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/lintian-allowed")
  while IFS= read -r line; do
    tag=$(sed -n 's/^[EW]: velmorand[^:]*: \([^ ]*\).*/\1/p' <<<"$line")
    [ -n "$tag" ] || continue
    grep -qx "$tag" <<<"$allowed" || fail "lintian: $line"
  done <"$scratch/lintian"
}

# Each program of the package $1, unpacked into $scratch/files: position-
# independent, with RELRO and BIND_NOW, the stack protector and fortified
# calls; and lintian tags none of them for hardening.
check_hardened() {
  local deb=$1 file name programs=
  rm -rf "$scratch/files"
  dpkg-deb -x "$deb" "$scratch/files"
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
  TMPDIR="$scratch" lintian --fail-on none "$deb" >"$scratch/lintian-hardening" 2>&1 ||
    fail "lintian failed: $(cat "$scratch/lintian-hardening")"
  grep hardening "$scratch/lintian-hardening" && fail "lintian tags the binaries"
  return 0
}
