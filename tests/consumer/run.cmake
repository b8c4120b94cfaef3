# Installs the build into a staging folder, then builds and runs the consumer project against
# it twice, once with each library, and twice more with pkg-config's flags alone.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DSOURCE=... -DARCHIVE=... -DC_COMPILER=... -P run.cmake
cmake_minimum_required(VERSION 3.20)
foreach(variable BUILD_DIR STAGE SOURCE ARCHIVE C_COMPILER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run.cmake needs -D${variable}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${STAGE})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE})
foreach(header include/ipaprobe/ipaprobe.h)
  if(NOT EXISTS ${STAGE}/${header})
    message(FATAL_ERROR "the install lacks ${header}")
  endif()
endforeach()

# A program linked with the static library must not load the shared one, and one linked with
# the shared library must: the name it would load says which one it was given.
function(check_linked program kind)
  file(STRINGS ${program} loads REGEX "libipaprobe[.]so")
  if(kind STREQUAL "shared" AND NOT loads)
    message(FATAL_ERROR "${program} was to load libipaprobe.so, and does not")
  elseif(NOT kind STREQUAL "shared" AND loads)
    message(FATAL_ERROR "${program} was to hold the static library, and loads libipaprobe.so")
  endif()
endfunction()

foreach(kind shared static)
  set(use_static OFF)
  if(kind STREQUAL "static")
    set(use_static ON)
  endif()
  set(build ${STAGE}-consumer-${kind})
  file(REMOVE_RECURSE ${build})
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -DCMAKE_PREFIX_PATH=${STAGE}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCONSUMER_STATIC=${use_static} -DARCHIVE=${ARCHIVE})
  run(${CMAKE_COMMAND} --build ${build})
  check_linked(${build}/probe_memory ${kind})
  run(${CMAKE_CTEST_COMMAND} --test-dir ${build} --output-on-failure)
  message(STATUS "consumer with the ${kind} library: built and passed")
endforeach()

# pkg-config: the same program, compiled and linked with the flags it gives, once against the
# staged install (the shared library) and once against a copy of it that holds the static library
# alone, as a system without the shared one has it, with the flags of pkg-config --static.
function(build_with_pkg_config name kind pc_dir)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} ${ARGN} --cflags --libs ipaprobe OUTPUT_VARIABLE flags
    RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ipaprobe (${pc_dir})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(program ${STAGE}-consumer-${name})
  run(${C_COMPILER} ${SOURCE}/probe_memory.c ${flags} -o ${program})
  check_linked(${program} ${kind})
  list(FILTER flags INCLUDE REGEX "^-L")
  list(TRANSFORM flags REPLACE "^-L" "")
  set(ENV{LD_LIBRARY_PATH} "${flags}")
  execute_process(COMMAND ${program} ${ARCHIVE} RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^{\"appStoreID\":\"1234567890\"")
    message(FATAL_ERROR "the ${name} build printed:\n${out}")
  endif()
  message(STATUS "consumer with ${name}'s flags: built and passed")
endfunction()

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB pc_file ${STAGE}/*/pkgconfig/ipaprobe.pc ${STAGE}/*/*/pkgconfig/ipaprobe.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  build_with_pkg_config(pkg-config shared ${pc_dir})

  get_filename_component(libdir ${pc_dir} DIRECTORY)
  file(RELATIVE_PATH libdir_in_stage ${STAGE} ${libdir})
  set(static_stage ${STAGE}-static-only)
  file(REMOVE_RECURSE ${static_stage})
  file(COPY ${STAGE}/include DESTINATION ${static_stage})
  file(COPY ${libdir}/libipaprobe.a ${pc_dir} DESTINATION ${static_stage}/${libdir_in_stage})
  build_with_pkg_config(pkg-config-static static ${static_stage}/${libdir_in_stage}/pkgconfig --static)
endif()
