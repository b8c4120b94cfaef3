# Checks, with nm, which names the installed libraries take from the programs that link them.
#   cmake -DNM=nm -DSTATIC=libipaprobe.a [-DSHARED=libipaprobe.so] -P symbols.cmake
#
# The shared library exports the C API, ipaprobe_*, and nothing else.
#
# The static library's objects become part of the program, so every global name they define is a
# name the program cannot use for itself: two ordinary (strong) definitions of one name stop the
# link, and a weak one (an inline function, a template instantiation, a vtable) is merged with the
# program's own without a word, one body standing in for the other. So it may define
#   - the C API: ipaprobe_* and the members of its types,
#   - anything in namespace ipaprobe,
# and, weakly only, what every program that uses the same thing holds the same copy of:
#   - the standard library's templates and inline functions (std::, libstdc++'s __gnu_cxx::, and
#     <new>'s inline placement forms of operator new and delete),
#   - names no program can define: those reserved to the implementation (beginning with __) and
#     those that are no identifier at all (DW.ref.__gxx_personality_v0, through which the
#     exception tables reach the C++ runtime).
cmake_minimum_required(VERSION 3.20)
foreach(variable NM STATIC)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "symbols.cmake needs -D${variable}=...")
  endif()
endforeach()

# The defined global symbols of a file as "name type" lines. --format=posix gives each symbol as
# "name type value size"; mangled names hold no spaces.
function(defined_globals file dynamic out)
  set(options --defined-only --extern-only --format=posix)
  if(dynamic)
    list(APPEND options --dynamic)
  endif()
  execute_process(COMMAND ${NM} ${options} ${file} RESULT_VARIABLE status OUTPUT_VARIABLE text
    ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${file} failed (${status}): ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  list(FILTER lines INCLUDE REGEX "^[^ ]+ [A-Za-z] ")
  list(TRANSFORM lines REPLACE "^([^ ]+) ([A-Za-z]) .*" "\\1 \\2")
  list(REMOVE_DUPLICATES lines)
  list(SORT lines)
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Fails listing the symbols, demangled where c++filt is at hand.
function(refuse file what symbols)
  list(TRANSFORM symbols REPLACE " .*" "" OUTPUT_VARIABLE names)
  set(readable "")
  find_program(CXXFILT NAMES c++filt llvm-cxxfilt)
  if(CXXFILT)
    execute_process(COMMAND ${CXXFILT} ${names} OUTPUT_VARIABLE readable)
    string(REGEX MATCHALL "[^\n]+" readable "${readable}")
  endif()
  set(report "")
  foreach(symbol readable_name IN ZIP_LISTS symbols readable)
    string(APPEND report "\n  ${symbol}  ${readable_name}")
  endforeach()
  list(LENGTH symbols count)
  message(FATAL_ERROR "${file} ${what} (${count}):${report}")
endfunction()

# A mangled name begins with _Z, then what kind of thing it names (TV vtable, TI and TS typeinfo,
# TT VTT, TH and TW thread-local initialisation, GV guard variable, GR reference temporary, Th
# and Tv thunks, Z a static inside the function that follows), then, for a nested name, N and a
# member function's qualifiers (K const, V volatile, r restrict, R and O for & and &&), then the
# outermost scope: a length and a name (8ipaprobe, 15ipaprobe_result), or St (Sa, Sb, Ss, Si, So,
# Sd: std's abbreviations).
set(head "^_Z(T[VISTHW]|G[VR]|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_|Z)*N?[rVKRO]*")
set(ours "^ipaprobe_|${head}8ipaprobe|${head}[0-9]+ipaprobe_")
set(shared_with_every_program "${head}(S[tabsiod]|9__gnu_cxx)|^_Z(nw|na|dl|da)|^__|[.]")

defined_globals(${STATIC} OFF static_symbols)
set(foreign "")
foreach(symbol IN LISTS static_symbols)
  string(REPLACE " " ";" fields "${symbol}")
  list(GET fields 0 name)
  list(GET fields 1 type)
  if(name MATCHES "${ours}")
    continue()
  endif()
  # W and V weak functions and objects, u unique (an inline variable or a static inside an
  # inline function): definitions the linker merges. Everything else is an ordinary definition.
  if(type MATCHES "^[WVu]$" AND name MATCHES "${shared_with_every_program}")
    continue()
  endif()
  list(APPEND foreign "${symbol}")
endforeach()
# A check that reads nothing would pass: the file must show the C API.
if(NOT "ipaprobe_probe T" IN_LIST static_symbols)
  message(FATAL_ERROR "${STATIC}: nm shows no ipaprobe_probe")
endif()
if(foreign)
  refuse(${STATIC} "defines symbols that a program linking it may define too" "${foreign}")
endif()

if(DEFINED SHARED)
  defined_globals(${SHARED} ON shared_symbols)
  set(exported_beyond_api ${shared_symbols})
  list(FILTER exported_beyond_api EXCLUDE REGEX "^ipaprobe_")
  if(NOT "ipaprobe_probe T" IN_LIST shared_symbols)
    message(FATAL_ERROR "${SHARED}: nm shows no ipaprobe_probe")
  endif()
  if(exported_beyond_api)
    refuse(${SHARED} "exports more than the C API" "${exported_beyond_api}")
  endif()
endif()
list(LENGTH static_symbols count)
message(STATUS "${STATIC}: ${count} global symbols, none a program could define for itself")
