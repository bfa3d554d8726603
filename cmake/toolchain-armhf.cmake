# Cross build for the target: 32-bit little-endian ARM, hard-float (Debian's armhf), with Debian's
# cross compiler (g++-arm-linux-gnueabihf). Test programs run under qemu-arm:
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#   cmake --build build-armhf && ctest --test-dir build-armhf
#
# Debian's cross packages are no sysroot: the target's libc, headers and libraries live under
# /usr/arm-linux-gnueabihf and the compiler finds them there by itself. Searches for libraries and
# packages look only there, so nothing of the host (its libpng, its GoogleTest) is linked by mistake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The notes that argument passing changed in GCC 7.1 concern mixing objects of older compilers; every
# object here is built by this one.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

set(TESKIMGNET_ARMHF_ROOT /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH ${TESKIMGNET_ARMHF_ROOT})

# Optional: the target's libpng and zlib unpacked by scripts/armhf-libs.sh (without them the tools
# are built without PNG support, and say so).
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESKIMGNET_ARMHF_LIBS)
set(armhf_run_env "")
if(TESKIMGNET_ARMHF_LIBS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TESKIMGNET_ARMHF_LIBS})
  # Their libraries are no part of the cross packages: the emulated loader finds them through the
  # guest's LD_LIBRARY_PATH (libpng's own dependency on libz included, which no RUNPATH would reach).
  set(armhf_run_env -E LD_LIBRARY_PATH=${TESKIMGNET_ARMHF_LIBS}/usr/lib/arm-linux-gnueabihf:${TESKIMGNET_ARMHF_LIBS}/lib/arm-linux-gnueabihf)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No binfmt_misc here: every target program, CTest's and those the tests start, runs through this.
# -L makes qemu take the target's dynamic loader and libraries from the cross packages.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${TESKIMGNET_ARMHF_ROOT} ${armhf_run_env})
