# Read after CMake's Darwin rules when zig links for macOS (see zig.cmake).
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
