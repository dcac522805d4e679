# Cross build for s390x, a big-endian CPU: Debian's cross compiler, libraries and headers from an
# s390x sysroot of unpacked Debian packages, and programs run under user-mode qemu.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-toolchain.cmake -DKAVRO_S390X_SYSROOT=<dir> ...
# scripts/bigendian.sh builds the sysroot and runs the whole test suite this way.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

if(NOT KAVRO_S390X_SYSROOT AND DEFINED ENV{KAVRO_S390X_SYSROOT})
  set(KAVRO_S390X_SYSROOT "$ENV{KAVRO_S390X_SYSROOT}")
endif()
if(NOT KAVRO_S390X_SYSROOT OR NOT EXISTS "${KAVRO_S390X_SYSROOT}/usr/include/s390x-linux-gnu/tiff.h")
  message(FATAL_ERROR "KAVRO_S390X_SYSROOT must name an s390x sysroot with libtiff and GoogleTest "
                      "(scripts/bigendian.sh makes one)")
endif()
# The compiler checks run in projects of their own that read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRO_S390X_SYSROOT)

set(CMAKE_SYSROOT "${KAVRO_S390X_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${KAVRO_S390X_SYSROOT}")
# Libraries, headers and package files only from the sysroot; build tools from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No binfmt handler is assumed: CTest and test discovery prefix this to the test programs, and a
# test that starts the converter itself must prefix it too.
find_program(KAVRO_S390X_QEMU NAMES qemu-s390x qemu-s390x-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${KAVRO_S390X_QEMU};-L;${KAVRO_S390X_SYSROOT}")
