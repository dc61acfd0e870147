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

# The unit's folder as configured (absolute, or below the install prefix),
# and systemd's own, which the prefix /usr takes when none is configured.
unit_dir=$(sed -n 's/^VELMORAND_SYSTEMD_UNIT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
usr_unit_dir=$(sed -n 's/^VELMORAND_USR_UNIT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
# The unit's installed path for the prefix $1.
unit_path() {
  local dir=$unit_dir
  if [ -z "$dir" ]; then
    dir=lib/systemd/system
    [ "$1" = /usr ] && dir=$usr_unit_dir
  fi
  case $dir in
    /*) echo "$dir/velmorand.service" ;;
    *) echo "$1/$dir/velmorand.service" ;;
  esac
}

# The udev rule's installed path for the prefix $1, as the unit's.
rules_dir=$(sed -n 's/^VELMORAND_UDEV_RULES_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
rules_path() {
  case $rules_dir in
    /*) echo "$rules_dir/90-velmorand-udisks.rules" ;;
    *) echo "$1/$rules_dir/90-velmorand-udisks.rules" ;;
  esac
}

# Installs the project into $scratch/$1 under the prefix $2.
install_tree() {
  DESTDIR="$scratch/$1" cmake --install "$build" --prefix "$2" >"$scratch/install-$1.log"
}

# The files (not folders) below a tree, one relative path a line, sorted.
files_below() {
  (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}
