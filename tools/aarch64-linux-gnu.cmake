# CMake toolchain for aarch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); tools/build_aarch64.sh builds the wheels with it.
# Libraries and headers are looked up in the cross compiler's own root only;
# the build machine's programs (ninja) stay usable.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
