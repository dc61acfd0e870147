# SPDX-License-Identifier: MIT
# Cross-build for Debian armhf (32-bit ARMv7, hard float) with Debian's cross
# tools (crossbuild-essential-armhf, and the :armhf -dev packages after
# dpkg --add-architecture armhf):
#
#   cmake --preset release-armhf && cmake --build --preset release-armhf
set(VELMORAND_CROSS_TRIPLET arm-linux-gnueabihf)
set(VELMORAND_CROSS_PROCESSOR arm)
set(VELMORAND_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
