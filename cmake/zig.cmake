# Cross toolchain from zig (PyPI: ziglang): clang with its own libc++, linked
# statically, against an old glibc or a macOS SDK of its own. The target is a zig
# triple; scripts/wheels passes it:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig.cmake -DVURDA_ZIG_TARGET=x86_64-linux-gnu.2.17
# zig must be on PATH or named by -DZIG=/path/to/zig.
if(NOT VURDA_ZIG_TARGET)
  message(FATAL_ERROR "set VURDA_ZIG_TARGET to a zig target, e.g. x86_64-linux-gnu.2.17")
endif()
# try_compile projects read this file again and need the same target.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VURDA_ZIG_TARGET ZIG)

find_program(ZIG zig REQUIRED)

string(REGEX MATCH "^[^-]+" VURDA_ZIG_ARCH "${VURDA_ZIG_TARGET}")
if(VURDA_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  string(REGEX REPLACE ".*-macos\\.?" "" CMAKE_OSX_DEPLOYMENT_TARGET "${VURDA_ZIG_TARGET}")
  if(VURDA_ZIG_ARCH STREQUAL "aarch64")
    set(CMAKE_SYSTEM_PROCESSOR arm64)
  else()
    set(CMAKE_SYSTEM_PROCESSOR ${VURDA_ZIG_ARCH})
  endif()
  # zig chooses the architecture and the deployment target from -target.
  set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
else()
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${VURDA_ZIG_ARCH})
endif()

# CMake takes a compiler with fixed leading arguments as a list.
set(CMAKE_C_COMPILER "${ZIG}" cc -target ${VURDA_ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${ZIG}" c++ -target ${VURDA_ZIG_TARGET})

# The archiver must be one program: small wrappers around zig's llvm-ar and ranlib,
# which also index LLVM bitcode (LTO objects) and write Mach-O archives.
set(VURDA_ZIG_WRAPPERS "${CMAKE_BINARY_DIR}/zig-wrappers")
foreach(tool ar ranlib)
  file(WRITE "${VURDA_ZIG_WRAPPERS}/${tool}" "#!/bin/sh\nexec \"${ZIG}\" ${tool} \"$@\"\n")
  file(CHMOD "${VURDA_ZIG_WRAPPERS}/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_AR "${VURDA_ZIG_WRAPPERS}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${VURDA_ZIG_WRAPPERS}/ranlib" CACHE FILEPATH "" FORCE)
# What CMake uses for LTO archives; else it picks an llvm-ar of the machine's own.
set(CMAKE_C_COMPILER_AR "${CMAKE_AR}" CACHE FILEPATH "" FORCE)
set(CMAKE_CXX_COMPILER_AR "${CMAKE_AR}" CACHE FILEPATH "" FORCE)
set(CMAKE_C_COMPILER_RANLIB "${CMAKE_RANLIB}" CACHE FILEPATH "" FORCE)
set(CMAKE_CXX_COMPILER_RANLIB "${CMAKE_RANLIB}" CACHE FILEPATH "" FORCE)

# Headers and libraries come from zig and the Python named to FindPython, never
# from this machine's own system folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  # Apple's libc++ marks what each macOS release offers (floating-point to_chars
  # only from 13.3 on); zig's turns the marks off, since it links its own. Turn them
  # on, so that the build sees what the deployment target has.
  set(CMAKE_CXX_FLAGS_INIT
      "-U_LIBCPP_HAS_VENDOR_AVAILABILITY_ANNOTATIONS -D_LIBCPP_HAS_VENDOR_AVAILABILITY_ANNOTATIONS=1")
  # zig's Mach-O linker crashes on -bundle; a dynamic library loads as a module too.
  set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-darwin-rules.cmake")
endif()
