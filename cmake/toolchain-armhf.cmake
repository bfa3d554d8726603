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

# Optional: the target's libraries for the tools (libpng, zlib; libjpeg-turbo and libevent for
# teskimgnet-web and the hub's HTTP side; cpp-httplib for the web tests) unpacked by scripts/armhf-libs.sh. Without them the tools are built without PNG
# support and teskimgnet-web is left out, and the configure step says so.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESKIMGNET_ARMHF_LIBS)
set(armhf_run_env "")
# pkg-config knows nothing of CMake's root path: without this it hands out the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${TESKIMGNET_ARMHF_ROOT}/lib/pkgconfig)
if(TESKIMGNET_ARMHF_LIBS)
  set(armhf_libdirs ${TESKIMGNET_ARMHF_LIBS}/usr/lib/arm-linux-gnueabihf ${TESKIMGNET_ARMHF_LIBS}/lib/arm-linux-gnueabihf)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TESKIMGNET_ARMHF_LIBS})
  set(ENV{PKG_CONFIG_LIBDIR} ${TESKIMGNET_ARMHF_LIBS}/usr/lib/arm-linux-gnueabihf/pkgconfig:${TESKIMGNET_ARMHF_LIBS}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TESKIMGNET_ARMHF_LIBS})
  # Headers of the multiarch directory (openssl's configuration.h), which the compiler only knows
  # under its own root.
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${TESKIMGNET_ARMHF_LIBS}/usr/include/arm-linux-gnueabihf)
  # The libraries those libraries need (cpp-httplib's libssl, libbrotli) are found at link time here.
  list(JOIN armhf_libdirs : armhf_libpath)
  set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,-rpath-link,${armhf_libpath})
  set(CMAKE_SHARED_LINKER_FLAGS_INIT -Wl,-rpath-link,${armhf_libpath})
  # They are no part of the cross packages: the emulated loader finds them through the guest's
  # LD_LIBRARY_PATH (libpng's own dependency on libz included, which no RUNPATH would reach).
  set(armhf_run_env -E LD_LIBRARY_PATH=${armhf_libpath})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No binfmt_misc here: every target program, CTest's and those the tests start, runs through this.
# -L makes qemu take the target's dynamic loader and libraries from the cross packages.
# -B puts the guest's 4 GiB at a host address whose low 32 bits are 0: qemu-arm (7.2) reports a
# SIGBUS with the host's address truncated to 32 bits in si_addr, which is the guest's address only
# then (with its own choice of base it was one page off, and the server's guard against a producer
# that shrinks its object took the fault for someone else's).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${TESKIMGNET_ARMHF_ROOT} -B 0x100000000 ${armhf_run_env})
