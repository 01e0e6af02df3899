# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 compilers.
#
# The -posix flavour is used because its libstdc++ has std::thread,
# std::mutex and std::condition_variable (the -win32 flavour of GCC 12 has
# none of them).
#
# Libraries built for Windows live in a prefix of their own (made by
# scripts/windows-deps); pass it as VANTRO_WINDOWS_PREFIX, on the command line
# or in the environment. Headers and libraries of the build machine are never
# searched: a host copy of, say, libjpeg found by mistake links or compiles
# against the wrong C library and fails in confusing ways.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)
# Static archives are made and indexed by the cross binutils, which know the
# target's object format.
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")
# Programs carry the C++ runtime, libgcc and winpthreads inside: a Windows
# machine has none of MinGW's DLLs. Found libraries must be static archives
# too (see the override file).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake")

if(NOT VANTRO_WINDOWS_PREFIX AND DEFINED ENV{VANTRO_WINDOWS_PREFIX})
  set(VANTRO_WINDOWS_PREFIX "$ENV{VANTRO_WINDOWS_PREFIX}")
endif()
# try_compile projects re-read this file; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTRO_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(VANTRO_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VANTRO_WINDOWS_PREFIX}")
  # Boost and nlohmann/json are header-only: the prefix links Debian's copies
  # in a folder of their own, never the whole of /usr/include.
  if(IS_DIRECTORY "${VANTRO_WINDOWS_PREFIX}/include-host")
    include_directories(SYSTEM "${VANTRO_WINDOWS_PREFIX}/include-host")
  endif()
endif()

# Programs (nasm, pkg-config, code generators) come from the build machine;
# headers, libraries and package files only from the roots above.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's own .pc files, never /usr/lib's.
if(VANTRO_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${VANTRO_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${_mingw}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${_mingw}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
