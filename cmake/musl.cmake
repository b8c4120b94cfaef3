# The musl build (IPAPROBE_MUSL): the executable linked statically against musl's C library in
# place of glibc's. glibc's static start-up probes the processor with dozens of cpuid
# instructions, each a trap to the hypervisor on a virtual machine; musl's issues none.
#
# Only the C library changes. Every object, libstdc++, libgcc and zlib included, is compiled
# against glibc's headers as always, so they agree with each other; a GCC specs file then gives
# the link musl's start files and libc.a, and GCC's own crtbeginT.o, crtend.o and libraries.
# src/port/musl_runtime.cpp supplies the few glibc interfaces musl lacks, and after each link
# cmake/musl-check-link.cmake holds the C library interface that crosses over to the reviewed
# list in cmake/musl-libc-symbols.txt.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux"
   OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  message(FATAL_ERROR "IPAPROBE_MUSL needs GCC on x86_64 Linux")
endif()
if(IPAPROBE_SANITIZE OR IPAPROBE_FUZZ)
  message(FATAL_ERROR "IPAPROBE_MUSL does not combine with the sanitizers or fuzzing")
endif()

set(IPAPROBE_MUSL_DIR /usr/lib/x86_64-linux-musl CACHE PATH
  "Directory with musl's libc.a and start files (Debian's musl-dev)")
foreach(file IN ITEMS crt1.o crti.o crtn.o libc.a)
  if(NOT EXISTS ${IPAPROBE_MUSL_DIR}/${file})
    message(FATAL_ERROR
      "IPAPROBE_MUSL: no ${IPAPROBE_MUSL_DIR}/${file} (scripts/setup musl installs musl-dev)")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
  OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(IPAPROBE_GCC_LIB_DIR ${libstdcxx} DIRECTORY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/musl-gcc-link.in ${CMAKE_BINARY_DIR}/musl-gcc-link @ONLY)

# ipaprobe_link_musl(TARGET): links the executable TARGET against musl and checks the link.
function(ipaprobe_link_musl target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/port/musl_runtime.cpp)
  target_link_libraries(${target} PRIVATE ipaprobe_bytes)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  # libgcc's unwinder and libstdc++ call these through weak references, which pull nothing out
  # of an archive: without them the first exception thrown jumps to address zero.
  set(weakly_used pthread_once pthread_key_create pthread_getspecific pthread_setspecific
    pthread_mutex_lock pthread_mutex_unlock)
  list(TRANSFORM weakly_used PREPEND "LINKER:--undefined=")
  target_link_options(${target} PRIVATE -static -specs=${CMAKE_BINARY_DIR}/musl-gcc-link
    ${weakly_used} "LINKER:-Map=${map},--cref,--no-demangle")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    ${CMAKE_BINARY_DIR}/musl-gcc-link ${PROJECT_SOURCE_DIR}/cmake/musl-libc-symbols.txt)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DMAP=${map} -DNM=${CMAKE_NM} -DMUSL_DIR=${IPAPROBE_MUSL_DIR}
      -DGCC_LIB_DIR=${IPAPROBE_GCC_LIB_DIR} -DBINARY_DIR=${CMAKE_BINARY_DIR}
      -DSYMBOLS=${PROJECT_SOURCE_DIR}/cmake/musl-libc-symbols.txt
      -P ${PROJECT_SOURCE_DIR}/cmake/musl-check-link.cmake
    VERBATIM)
endfunction()
