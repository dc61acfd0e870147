# SPDX-License-Identifier: MIT
# Sourced by the tests that cross-build for another Debian architecture:
# need_cross ARCH TOOL... sets triplet for ARCH (arm64, armhf) and returns
# when the cross tools, the tools named and the :ARCH libraries are there;
# else it skips (77), or fails where VELMORAND_REQUIRE_CROSS=1.
need_cross() {
  local arch=$1 tool library missing=
  shift
  case $arch in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    *) echo "no cross-build for $arch (arm64 or armhf)" >&2; exit 2 ;;
  esac
  for tool in cmake ninja "$@" "$triplet-g++"; do
    command -v "$tool" >/dev/null 2>&1 || missing+="$tool "
  done
  for library in libudev libblkid libmount libinih; do
    [ -e "/usr/lib/$triplet/$library.so" ] || missing+="$library-dev:$arch "
  done
  [ -z "$missing" ] && return 0
  local reason="the $arch cross-build needs: $missing(Debian: crossbuild-essential-$arch and the :$arch -dev packages)"
  if [ "${VELMORAND_REQUIRE_CROSS:-}" = 1 ]; then
    echo "FAIL: $reason, and VELMORAND_REQUIRE_CROSS=1"
    exit 1
  fi
  echo "SKIP: $reason"
  exit 77
}
