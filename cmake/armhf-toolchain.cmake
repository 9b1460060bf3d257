# Cross build for the devices' 32-bit ARM controller with Debian's armhf
# toolchain (crossbuild-essential-armhf). The libraries come from Debian's
# multiarch armhf packages (/usr/lib/arm-linux-gnueabihf); the headers of
# header-only libraries are shared with the native build.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VEXA_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VEXA_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEXA_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXA_ARMHF_TRIPLET})
# GCC notes that passing some C++ types changed in GCC 7.1; every unit here
# is built by one compiler, so the note says nothing about this tree.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries, headers and packages are looked up in the cross sysroot and, by
# the library architecture, in Debian's armhf multiarch directories, never in
# the host's x86-64 ones; programs (ninja, code generators) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VEXA_ARMHF_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests (and gtest_discover_tests) run the target's executables under
# user-mode emulation. The loader and C library are the multiarch armhf ones
# in /lib (libc6:armhf), found without a -L prefix: with the cross sysroot's
# loader the run would mix two glibc builds (its ld.so, the multiarch libc.so
# that ld.so.cache names), and the children of fork() crash.
find_program(VEXA_QEMU_ARM qemu-arm)
if(VEXA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXA_QEMU_ARM})
endif()
