# Cross-builds for another Debian architecture with Debian's cross compilers
# (g++-TRIPLET), the target's libraries taken from /usr/TRIPLET:
#   cmake -S . -B build-arm64 -D CMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake \
#         -D DEBIAN_TRIPLET=aarch64-linux-gnu
# With qemu-user installed, programs built here run under it through the
# target's own dynamic loader (for test discovery and ctest): qemu's -L would
# map "/" itself into /usr/TRIPLET, and the tool walks from "/".
if(NOT DEBIAN_TRIPLET)
  set(DEBIAN_TRIPLET "$ENV{DEBIAN_TRIPLET}")
endif()
if(NOT DEBIAN_TRIPLET)
  message(FATAL_ERROR "debian-cross.cmake: give DEBIAN_TRIPLET, e.g. aarch64-linux-gnu")
endif()
# CMake's trial builds read this file again, in a project of their own.
set(ENV{DEBIAN_TRIPLET} "${DEBIAN_TRIPLET}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEBIAN_TRIPLET)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${DEBIAN_TRIPLET}")
set(CMAKE_C_COMPILER ${DEBIAN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DEBIAN_TRIPLET}-g++)

set(debian_target_root /usr/${DEBIAN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${debian_target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu names some processors its own way.
set(debian_qemu_cpu ${CMAKE_SYSTEM_PROCESSOR})
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  set(debian_qemu_cpu i386)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "powerpc64le")
  set(debian_qemu_cpu ppc64le)
endif()
find_program(debian_qemu NAMES qemu-${debian_qemu_cpu} qemu-${debian_qemu_cpu}-static)
file(GLOB debian_loader ${debian_target_root}/lib/ld-linux*.so.* ${debian_target_root}/lib/ld64.so.*)
if(debian_qemu AND debian_loader)
  list(GET debian_loader 0 debian_loader)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${debian_qemu} ${debian_loader} --library-path
                                    ${debian_target_root}/lib)
endif()
