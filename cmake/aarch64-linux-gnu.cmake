# Cross-building for 64-bit ARM Linux (a Raspberry Pi 4 or 5, an arm64 NAS)
# with Debian's aarch64 toolchain, against the arm64 libraries unpacked in a
# sysroot (scripts/debian-root arm64 ...):
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVANTRO_SYSROOT=ROOT ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# amd64's baseline has no fused multiply-add, so GCC never fuses there; on
# arm64 it would, and covers resampled there would differ from amd64's in the
# last grey level. Unfused, both compute the same numbers.
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")

# The try-compiles of the first configure run do not see the cache.
if(NOT VANTRO_SYSROOT AND DEFINED ENV{VANTRO_SYSROOT})
  set(VANTRO_SYSROOT "$ENV{VANTRO_SYSROOT}")
endif()
if(NOT VANTRO_SYSROOT)
  message(FATAL_ERROR "VANTRO_SYSROOT must name the arm64 sysroot (scripts/debian-root arm64 ...)")
endif()
set(ENV{VANTRO_SYSROOT} "${VANTRO_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTRO_SYSROOT)
set(CMAKE_SYSROOT "${VANTRO_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and packages from the sysroot only; programs (pkg-config,
# the page embedder) from this machine.
set(CMAKE_FIND_ROOT_PATH "${VANTRO_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VANTRO_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${VANTRO_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VANTRO_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs are listed by running them; that needs the emulator and the
# sysroot's libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${VANTRO_SYSROOT}")
