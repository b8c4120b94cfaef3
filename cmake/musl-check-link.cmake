# Checks a musl build's link from its map (ld -Map with --cref): every archive member comes from
# the project, zlib, GCC's libraries or musl's libc.a; no reference to something musl's libc.a
# defines was left undefined (a weak reference pulls in nothing, and calling it jumps to zero);
# and every symbol that objects compiled against glibc's headers take from musl's libc.a is one
# listed in SYMBOLS.
# cmake -DMAP=... -DNM=... -DMUSL_DIR=... -DGCC_LIB_DIR=... -DBINARY_DIR=... -DSYMBOLS=... -P this
file(READ ${MAP} map)

string(REGEX MATCHALL "[^ \t\n()]+\\.a\\([^)\n]+\\)" members "${map}")
list(REMOVE_DUPLICATES members)
set(foreign)
foreach(member IN LISTS members)
  string(REGEX REPLACE "\\(.*" "" archive "${member}")
  string(FIND "${archive}" "${BINARY_DIR}/" under_build)
  if(archive STREQUAL "${MUSL_DIR}/libc.a" OR archive MATCHES "(^|/)libz\\.a$"
     OR archive STREQUAL "${GCC_LIB_DIR}/libstdc++.a" OR archive STREQUAL "${GCC_LIB_DIR}/libgcc.a"
     OR archive STREQUAL "${GCC_LIB_DIR}/libgcc_eh.a"
     OR under_build EQUAL 0 OR NOT IS_ABSOLUTE "${archive}")  # the project's, from the build
    continue()
  endif()
  list(APPEND foreign ${archive})
endforeach()
if(foreign)
  list(REMOVE_DUPLICATES foreign)
  message(FATAL_ERROR "musl link: members from unexpected archives: ${foreign}")
endif()

execute_process(COMMAND ${NM} --defined-only --format=posix ${MUSL_DIR}/libc.a
  OUTPUT_VARIABLE musl_symbols RESULT_VARIABLE nm_failed ERROR_QUIET)
if(nm_failed)
  message(FATAL_ERROR "musl link: ${NM} could not list ${MUSL_DIR}/libc.a")
endif()
# One name a line, so that "\nNAME " finds a definition.
string(PREPEND musl_symbols "\n")

# The cross reference table: a symbol at the start of a line with the file that defines it, then
# one indented line for each file that refers to it; an undefined symbol has only the latter.
string(FIND "${map}" "Cross Reference Table" table_at)
if(table_at LESS 0)
  message(FATAL_ERROR "musl link: ${MAP} has no cross reference table")
endif()
string(SUBSTRING "${map}" ${table_at} -1 table)
string(REPLACE ";" "," table "${table}")
string(REPLACE "\n" ";" lines "${table}")
set(crossing)
set(undefined)
set(symbol)
set(definer)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)( +([^ ]+))?$")
    set(symbol ${CMAKE_MATCH_1})
    set(definer)
    set(file ${CMAKE_MATCH_3})
  elseif(line MATCHES "^ +([^ ]+)$")
    set(file ${CMAKE_MATCH_1})
  else()
    continue()
  endif()
  if(NOT file)
    continue()
  endif()
  string(FIND "${file}" "${MUSL_DIR}/" musl_file)  # 0 for libc.a and the start files
  if(NOT definer)
    set(definer ${file})
    set(defined_by_musl ${musl_file})
    string(FIND "${musl_symbols}" "\n${symbol} " musl_defines)
    if(NOT musl_defines EQUAL -1 AND NOT musl_file EQUAL 0
       AND NOT file MATCHES "musl_runtime\\.cpp\\.o$")
      list(APPEND undefined ${symbol})
    endif()
  elseif(defined_by_musl EQUAL 0 AND NOT musl_defines EQUAL -1 AND NOT musl_file EQUAL 0)
    list(APPEND crossing ${symbol})
  endif()
endforeach()

file(STRINGS ${SYMBOLS} listed_lines)
set(listed)
foreach(line IN LISTS listed_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(REGEX MATCHALL "[^ \t]+" names "${line}")
  list(APPEND listed ${names})
endforeach()

if(undefined)
  list(REMOVE_DUPLICATES undefined)
  message(FATAL_ERROR "musl link: left undefined though musl's libc.a defines them: ${undefined}. "
    "Name them in the undefined symbols of cmake/musl.cmake, so that the link pulls them in.")
endif()

list(REMOVE_DUPLICATES crossing)
set(unreviewed ${crossing})
list(REMOVE_ITEM unreviewed ${listed})
if(unreviewed)
  list(SORT unreviewed)
  list(JOIN unreviewed " " unreviewed)
  message(FATAL_ERROR "musl link: objects built against glibc's headers now use these from "
    "musl's libc.a: ${unreviewed}. Check that each has the same types, constants and behaviour "
    "in both C libraries (or is never reached), then add it to ${SYMBOLS}.")
endif()
