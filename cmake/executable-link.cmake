# How the ipaprobe executable is linked (IPAPROBE_LINK), and which zlib each target links.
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
#
# zlib: the installed libraries link ZLIB::ZLIB, as find_package(ZLIB) defines it. The components
# link ipaprobe_zlib, which is zlib's archive when the executable holds zlib and ZLIB::ZLIB
# otherwise, so the executable and the tests built from the same components link one zlib.

find_package(ZLIB REQUIRED)
set(ipaprobe_link_values static static-runtime dynamic)

# zlib's static archive, looked for beside the library that find_package(ZLIB) found.
function(ipaprobe_find_zlib_archive)
  if(IPAPROBE_ZLIB_ARCHIVE)
    return()
  endif()
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(hints)
  foreach(library IN ITEMS ${ZLIB_LIBRARY_RELEASE} ${ZLIB_LIBRARY} ${ZLIB_LIBRARY_DEBUG})
    get_filename_component(directory "${library}" DIRECTORY)
    list(APPEND hints ${directory})
  endforeach()
  find_library(IPAPROBE_ZLIB_ARCHIVE NAMES z zlibstatic NAMES_PER_DIR HINTS ${hints}
    DOC "zlib's static archive, for an executable linked with it inside")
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
if(IPAPROBE_LINK STREQUAL "static" AND (IPAPROBE_SANITIZE OR IPAPROBE_FUZZ))
  message(FATAL_ERROR "the sanitizers need the dynamic loader: use IPAPROBE_LINK=dynamic")
endif()

add_library(ipaprobe_zlib INTERFACE)
if(IPAPROBE_LINK STREQUAL "dynamic")
  target_link_libraries(ipaprobe_zlib INTERFACE ZLIB::ZLIB)
else()
  ipaprobe_find_zlib_archive()
  if(NOT IPAPROBE_ZLIB_ARCHIVE)
    message(FATAL_ERROR "IPAPROBE_LINK=${IPAPROBE_LINK} needs zlib's static archive, and none "
      "was found: install it, name it with IPAPROBE_ZLIB_ARCHIVE, or use IPAPROBE_LINK=dynamic")
  endif()
  target_include_directories(ipaprobe_zlib INTERFACE ${ZLIB_INCLUDE_DIRS})
  target_link_libraries(ipaprobe_zlib INTERFACE ${IPAPROBE_ZLIB_ARCHIVE})
endif()

# ipaprobe_link_executable(TARGET): links the executable TARGET as IPAPROBE_LINK says.
function(ipaprobe_link_executable target)
  if(IPAPROBE_LINK STREQUAL "static")
    target_link_options(${target} PRIVATE -static)
  elseif(IPAPROBE_LINK STREQUAL "static-runtime")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
