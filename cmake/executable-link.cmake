# How the ipaprobe executable is linked (IPAPROBE_LINK), and the zlib that each target links.
# Only executables passed to ipaprobe_link_executable change; libraries and test programs link
# zlib and the runtimes as the toolchain does by default.
#
#   static          C library, C++ runtime and zlib inside the executable: no dynamic loader
#                   maps or relocates anything at start-up, which on Linux makes it the fastest
#                   to start (figures in bench/README.md), and it runs on any system of its kind
#   static-runtime  C++ runtime and zlib inside, the C library shared
#   dynamic         everything shared, as the toolchain links by default
#
# The default is static where such a link works (Linux, GCC or Clang, no sanitizers, which need
# the dynamic loader; a probe checks that the static C and C++ libraries and zlib's archive are
# installed), and dynamic elsewhere.

set(ipaprobe_link_values static static-runtime dynamic)

# ipaprobe_link_executable(TARGET): links the executable TARGET as IPAPROBE_LINK says.
function(ipaprobe_link_executable target)
  if(IPAPROBE_LINK STREQUAL "dynamic")
    return()
  endif()
  set_property(TARGET ${target} PROPERTY IPAPROBE_ZLIB_ARCHIVE ON)
  if(IPAPROBE_LINK STREQUAL "static")
    target_link_options(${target} PRIVATE -static)
  else()
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# zlib's static archive, looked for beside the library that find_package(ZLIB) chooses.
function(ipaprobe_find_zlib_archive)
  if(IPAPROBE_ZLIB_ARCHIVE)
    return()
  endif()
  if(MSVC)
    set(CMAKE_FIND_LIBRARY_SUFFIXES .lib)
  else()
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  endif()
  set(hints)
  foreach(library IN ITEMS ${ZLIB_LIBRARY_RELEASE} ${ZLIB_LIBRARY} ${ZLIB_LIBRARY_DEBUG})
    get_filename_component(directory "${library}" DIRECTORY)
    list(APPEND hints ${directory})
  endforeach()
  find_library(IPAPROBE_ZLIB_ARCHIVE NAMES z zlibstatic zlibstat zlib NAMES_PER_DIR
    HINTS ${hints} DOC "zlib's static archive, for an executable linked with it inside")
endfunction()

# Whether a C++ program that calls zlib links with -static here.
function(ipaprobe_probe_static_link result)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  set(CMAKE_REQUIRED_LIBRARIES ${IPAPROBE_ZLIB_ARCHIVE})
  set(CMAKE_REQUIRED_INCLUDES ${ZLIB_INCLUDE_DIRS})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <string>
#include <zlib.h>
int main(int argc, char**) {
  const std::string text(static_cast<std::size_t>(argc), 'x');
  return static_cast<int>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), 1) & 1);
}]] IPAPROBE_STATIC_LINK_WORKS)
  set(${result} ${IPAPROBE_STATIC_LINK_WORKS} PARENT_SCOPE)
endfunction()

# A build tree configured with the former option IPAPROBE_STATIC=ON holds zlib's archive as the
# library that find_package(ZLIB) found, which would now go into every target: look again.
if(DEFINED CACHE{IPAPROBE_STATIC})
  message(WARNING "IPAPROBE_STATIC is gone: IPAPROBE_LINK (static, static-runtime or dynamic) "
    "says how the executable is linked, and is static by default where that works")
  foreach(variable IN ITEMS IPAPROBE_STATIC ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG)
    unset(${variable} CACHE)
  endforeach()
endif()

# ZLIB::ZLIB is defined here rather than by find_package(ZLIB), so that it can choose per target
# (see the end). MSVC keeps find_package's own: it links dynamically here.
if(NOT MSVC)
  add_library(ZLIB::ZLIB INTERFACE IMPORTED)
endif()
find_package(ZLIB REQUIRED)

set(default dynamic)
if(NOT DEFINED CACHE{IPAPROBE_LINK})
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$"
     AND NOT IPAPROBE_SANITIZE AND NOT IPAPROBE_FUZZ)
    ipaprobe_find_zlib_archive()
    if(IPAPROBE_ZLIB_ARCHIVE)
      ipaprobe_probe_static_link(static_link_works)
      if(static_link_works)
        set(default static)
      endif()
    endif()
    if(default STREQUAL "dynamic")
      message(STATUS "ipaprobe: no static C, C++ or zlib library here; linking dynamically")
    endif()
  endif()
endif()
set(IPAPROBE_LINK ${default} CACHE STRING
  "How the executable is linked: static, static-runtime (C++ runtime and zlib inside) or dynamic")
set_property(CACHE IPAPROBE_LINK PROPERTY STRINGS ${ipaprobe_link_values})

if(NOT IPAPROBE_LINK IN_LIST ipaprobe_link_values)
  message(FATAL_ERROR "IPAPROBE_LINK is ${IPAPROBE_LINK}, not one of: ${ipaprobe_link_values}")
endif()
if(NOT IPAPROBE_LINK STREQUAL "dynamic")
  if(MSVC)
    message(FATAL_ERROR "IPAPROBE_LINK=${IPAPROBE_LINK} is for GCC-style linkers; with MSVC use "
      "a static zlib and CMAKE_MSVC_RUNTIME_LIBRARY, with IPAPROBE_LINK=dynamic")
  endif()
  if(IPAPROBE_LINK STREQUAL "static" AND (IPAPROBE_SANITIZE OR IPAPROBE_FUZZ))
    message(FATAL_ERROR "the sanitizers need the dynamic loader: use IPAPROBE_LINK=dynamic")
  endif()
  ipaprobe_find_zlib_archive()
  if(NOT IPAPROBE_ZLIB_ARCHIVE)
    message(FATAL_ERROR "IPAPROBE_LINK=${IPAPROBE_LINK} needs zlib's static archive, and none "
      "was found: install it, name it with IPAPROBE_ZLIB_ARCHIVE, or use IPAPROBE_LINK=dynamic")
  endif()
endif()

if(MSVC)
  return()
endif()
# The library find_package(ZLIB) chose, as it would have defined ZLIB::ZLIB.
add_library(ipaprobe_zlib_found UNKNOWN IMPORTED)
foreach(config IN ITEMS RELEASE DEBUG)
  if(ZLIB_LIBRARY_${config})
    set_property(TARGET ipaprobe_zlib_found APPEND PROPERTY IMPORTED_CONFIGURATIONS ${config})
    set_property(TARGET ipaprobe_zlib_found PROPERTY
      IMPORTED_LOCATION_${config} ${ZLIB_LIBRARY_${config}})
  endif()
endforeach()
if(NOT ZLIB_LIBRARY_RELEASE AND NOT ZLIB_LIBRARY_DEBUG)
  set_property(TARGET ipaprobe_zlib_found PROPERTY IMPORTED_LOCATION ${ZLIB_LIBRARY})
endif()
set_property(TARGET ZLIB::ZLIB PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${ZLIB_INCLUDE_DIRS})
if(IPAPROBE_LINK STREQUAL "dynamic")
  set_property(TARGET ZLIB::ZLIB PROPERTY INTERFACE_LINK_LIBRARIES ipaprobe_zlib_found)
  return()
endif()

# Otherwise ZLIB::ZLIB stands for zlib's archive in an executable whose IPAPROBE_ZLIB_ARCHIVE
# property is set, and for the library find_package(ZLIB) chose everywhere else. The choice is
# made for the target being linked, so a shared library linked beside the executable keeps the
# shared zlib, and does not export zlib's functions as its own.
add_library(ipaprobe_zlib_archive STATIC IMPORTED)
set_property(TARGET ipaprobe_zlib_archive PROPERTY IMPORTED_LOCATION ${IPAPROBE_ZLIB_ARCHIVE})
set_property(TARGET ZLIB::ZLIB PROPERTY INTERFACE_LINK_LIBRARIES
  "$<IF:$<BOOL:$<TARGET_PROPERTY:IPAPROBE_ZLIB_ARCHIVE>>,ipaprobe_zlib_archive,ipaprobe_zlib_found>")
