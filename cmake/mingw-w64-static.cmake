# Read by CMake after its Windows platform rules (the toolchain file names it
# as CMAKE_USER_MAKE_RULES_OVERRIDE), because those rules would otherwise
# prefer import libraries: find_library() then returns, say, MinGW's
# libz.dll.a, and a full path to an import library wins over -static, so the
# program would need zlib1.dll on a machine that has none. The Windows build
# links everything statically, so only static archives are looked for.
set(CMAKE_FIND_LIBRARY_SUFFIXES ".a")
