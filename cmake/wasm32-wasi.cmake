# WebAssembly (wasm32-wasi) with the toolchain Debian ships: clang and lld 22, whose libc++ for
# that target (libc++-22-dev-wasm32) has all the C++20 the library uses, over wasi-libc.
# scripts/build-wasm installs it, builds zlib from its source for the target and names it:
#
#   cmake -S . -B build/wasm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake \
#         -DZLIB_INCLUDE_DIR=<zlib>/include -DZLIB_LIBRARY=<zlib>/lib/libz.a
#   cmake --build build/wasm --target ipaprobe_wasm
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(IPAPROBE_WASM_TARGET wasm32-wasi)

set(CMAKE_C_COMPILER clang-22)
set(CMAKE_CXX_COMPILER clang++-22)
set(CMAKE_C_COMPILER_TARGET ${IPAPROBE_WASM_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${IPAPROBE_WASM_TARGET})
set(CMAKE_AR llvm-ar-22 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-22 CACHE FILEPATH "")

# No exceptions: libc++ for this target is built without them, and the library is written to
# compile without them (an allocation that fails then traps, which the JavaScript layer reports
# as running out of memory). No RTTI: nothing asks for it. scripts/build-wasm builds MinSizeRel,
# whose flags are CMake's own (-Os); src/wasm/CMakeLists.txt turns position-independent code off.
#
# Debian's libraries for the target sit in the folders of the triple wasm32-wasi, which clang 22
# calls deprecated in favour of wasm32-wasip1 (the same ABI, whose folders Debian does not fill).
# That warning cannot be named alone, so deprecation warnings are off in this build; the native
# builds, which share every line of the library, still report them.
set(CMAKE_C_FLAGS_INIT "-Wno-deprecated")
set(CMAKE_CXX_FLAGS_INIT "-Wno-deprecated -fno-exceptions -fno-rtti")

# Libraries and headers come from the target's folders, never from the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/lib/wasm32-wasi /usr/include/wasm32-wasi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Nothing here runs on the build machine: the compiler checks link no executable.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
