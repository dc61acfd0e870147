# SPDX-License-Identifier: MIT
# What every Debian multiarch cross-build here shares; the toolchain files
# name the GNU triplet, the processor and the user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VELMORAND_CROSS_PROCESSOR})
set(CMAKE_CXX_COMPILER ${VELMORAND_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELMORAND_CROSS_TRIPLET})

# Multiarch: the target's libraries and headers live beside the host's, so
# there is no sysroot; programs (the build's tools) come from the host, and
# libraries and CMake packages only from the target's folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VELMORAND_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests and test discovery run the target's programs through user-mode
# emulation; the loader and libraries are found in the host's multiarch tree.
find_program(VELMORAND_CROSS_EMULATOR_PATH ${VELMORAND_CROSS_EMULATOR})
if(VELMORAND_CROSS_EMULATOR_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORAND_CROSS_EMULATOR_PATH})
endif()
