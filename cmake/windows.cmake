# The Windows build (cross-compiled with cmake/mingw-w64.cmake): libraries
# from VANTRO_WINDOWS_PREFIX (scripts/windows-deps), the program's resources
# and how it is linked. Included by the top-level CMakeLists on WIN32 only.

if(NOT VANTRO_WINDOWS_PREFIX OR NOT IS_DIRECTORY "${VANTRO_WINDOWS_PREFIX}/include-host")
  message(FATAL_ERROR "Set VANTRO_WINDOWS_PREFIX to the prefix that scripts/windows-deps prints "
                      "(it holds the Windows libraries and include-host).")
endif()

enable_language(RC)

# Windows 10 is the oldest system the program is written for; the units that
# include <windows.h> want neither its min/max macros nor the rarely used
# parts (Winsock 1 among them, which would clash with Asio's Winsock 2).
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# MinGW's <time.h> offers gmtime_r and localtime_r (over the runtime's
# gmtime_s and localtime_s) under this POSIX feature macro; winpthreads
# defines it alike.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# Boost and nlohmann/json are header-only; the prefix shows Debian's copies
# in a folder of their own. The targets carry the Linux build's names, so
# the layers link them alike.
set(_vantro_host_include "${VANTRO_WINDOWS_PREFIX}/include-host")
foreach(h boost/version.hpp boost/url/src.hpp nlohmann/json.hpp)
  if(NOT EXISTS "${_vantro_host_include}/${h}")
    message(FATAL_ERROR "${_vantro_host_include}/${h} is missing: run scripts/windows-deps again")
  endif()
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_vantro_host_include}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_vantro_host_include}")

# Boost.URL is compiled from its headers, once, into a library of its own.
add_library(vantro_boost_url STATIC ${CMAKE_SOURCE_DIR}/server/platform/boost_url_windows.cpp)
target_link_libraries(vantro_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS vantro_boost_url)

# System DLLs that are not among Windows' known DLLs are looked for in the
# program's own folder before System32 when they are imported the ordinary
# way, and that lookup happens before main. These are delay-loaded instead:
# loaded at their first call, after prepareProcess has limited the search to
# System32. Their delay-import libraries are made here from the toolchain's
# import libraries (every function those name), so no function list is kept
# by hand. Link vantro::delay_<name> in place of <name>.
set(VANTRO_DELAY_LOADED winhttp iphlpapi bcrypt mswsock)
find_program(VANTRO_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
find_program(VANTRO_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
set(_vantro_delay_dir ${CMAKE_BINARY_DIR}/delay-load)
file(MAKE_DIRECTORY ${_vantro_delay_dir})
foreach(_dll ${VANTRO_DELAY_LOADED})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${_dll}.a
                  OUTPUT_VARIABLE _implib OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT IS_ABSOLUTE "${_implib}" OR NOT EXISTS "${_implib}")
    message(FATAL_ERROR "The import library lib${_dll}.a of the MinGW toolchain was not found")
  endif()
  execute_process(COMMAND ${VANTRO_NM} -g --defined-only ${_implib}
                  OUTPUT_VARIABLE _syms COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]* I __imp_[^\n]*" _imps "${_syms}")
  set(_def "LIBRARY ${_dll}.dll\nEXPORTS\n")
  foreach(_line ${_imps})
    string(REGEX REPLACE ".* I __imp_" "" _name "${_line}")
    string(APPEND _def "${_name}\n")
  endforeach()
  file(WRITE ${_vantro_delay_dir}/${_dll}.def "${_def}")
  set(_lib ${_vantro_delay_dir}/lib${_dll}-delay.a)
  execute_process(COMMAND ${VANTRO_DLLTOOL} --input-def ${_vantro_delay_dir}/${_dll}.def --dllname ${_dll}.dll
                          --output-delaylib ${_lib}
                  COMMAND_ERROR_IS_FATAL ANY)
  add_library(vantro::delay_${_dll} STATIC IMPORTED)
  set_target_properties(vantro::delay_${_dll} PROPERTIES IMPORTED_LOCATION ${_lib})
endforeach()

# The program's icon is drawn at build time by the tray's own drawing code
# (programIcon: the playing dots outlined, so that it reads in the light
# Start menu and Explorer as on a dark taskbar, up to 256 px). The writer
# runs on the build machine and is compiled by its compiler.
find_program(VANTRO_HOST_CXX NAMES c++ g++ clang++ DOC "C++ compiler of the build machine (for the icon writer)")
if(NOT VANTRO_HOST_CXX)
  message(FATAL_ERROR "No C++ compiler for the build machine found (set VANTRO_HOST_CXX)")
endif()

# vantro_windows_program(TARGET): a windowed program (the GUI subsystem: no
# console window opens; the program attaches to its parent's console itself)
# with the manifest, the icon and the version resource.
function(vantro_windows_program target)
  set(win ${CMAKE_SOURCE_DIR}/packaging/windows)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/windows)
  set(writer ${out}/write-icon)
  set(VANTRO_ICON ${out}/vantro-server.ico)
  set(VANTRO_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  set(VANTRO_MANIFEST_BUILT ${out}/vantro-server.manifest)
  configure_file(${win}/vantro-server.manifest ${VANTRO_MANIFEST_BUILT} @ONLY)
  add_custom_command(
    OUTPUT ${writer}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${VANTRO_HOST_CXX} -std=c++20 -O2 -I${CMAKE_SOURCE_DIR}/server -o ${writer}
            ${win}/write_icon.cpp ${CMAKE_SOURCE_DIR}/server/desktop/tray_icon.cpp
    DEPENDS ${win}/write_icon.cpp ${CMAKE_SOURCE_DIR}/server/desktop/tray_icon.cpp
            ${CMAKE_SOURCE_DIR}/server/desktop/tray_icon.h
    COMMENT "Building the icon writer for the build machine"
    VERBATIM)
  add_custom_command(
    OUTPUT ${VANTRO_ICON}
    COMMAND ${writer} ${VANTRO_ICON} program
    DEPENDS ${writer}
    COMMENT "Writing the program icon"
    VERBATIM)
  configure_file(${win}/vantro-server.rc.in ${out}/vantro-server.rc @ONLY)
  # windres reports no included files to the build: name them.
  set_source_files_properties(${out}/vantro-server.rc PROPERTIES
    OBJECT_DEPENDS "${VANTRO_ICON};${VANTRO_MANIFEST_BUILT}")
  target_sources(${target} PRIVATE ${out}/vantro-server.rc ${VANTRO_ICON})
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  # The static runtime libraries bring several MB of symbols and debug data.
  target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
endfunction()
