# SPDX-License-Identifier: MIT
# Cross-build for Debian arm64 with Debian's cross tools
# (crossbuild-essential-arm64, and the :arm64 -dev packages after
# dpkg --add-architecture arm64):
#
#   cmake --preset release-arm64 && cmake --build --preset release-arm64
#
# The libraries are the host's multiarch ones in /usr/lib/aarch64-linux-gnu;
# the tests run under qemu-aarch64 (user-mode emulation, no binfmt needed).
set(VELMORAND_CROSS_TRIPLET aarch64-linux-gnu)
set(VELMORAND_CROSS_PROCESSOR aarch64)
set(VELMORAND_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
