# Toolchain for 64-bit ARM Linux (aarch64) with Debian's cross compiler (g++-aarch64-linux-gnu).
# scripts/cross.sh arm64 configures with it; by hand:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DQUILLARY_SYSROOT=<arm64 root>
# QUILLARY_SYSROOT is a folder holding the arm64 libraries and headers the way an arm64 Debian
# holds them (scripts/cross.sh unpacks them there); left empty, they are taken from this
# machine's own multiarch folders (/usr/lib/aarch64-linux-gnu, after
# dpkg --add-architecture arm64 and the packages' :arm64 -dev versions).
# Qt's moc comes from this machine's own Qt (QT_HOST_PATH): it writes the same code for any target.
# Tests run under qemu-aarch64-static through CMAKE_CROSSCOMPILING_EMULATOR, so CTest runs them
# on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(QUILLARY_SYSROOT "" CACHE PATH "Root of the arm64 libraries and headers (empty: this machine's multiarch folders)")
# try_compile projects read this file again: they see the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLARY_SYSROOT)

# CMake reads this file more than once per configure: the linker flags are set whole, not appended.
set(link_flags "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(QUILLARY_SYSROOT)
  set(CMAKE_SYSROOT ${QUILLARY_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${QUILLARY_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QUILLARY_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${QUILLARY_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QUILLARY_SYSROOT}/usr/share/pkgconfig")
  # The libraries' own dependencies are found where an arm64 system keeps them (the linker
  # reads no ld.so.conf inside a root it was given).
  foreach(dir lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu)
    string(APPEND link_flags " -Wl,-rpath-link,${QUILLARY_SYSROOT}/${dir}")
  endforeach()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L ${QUILLARY_SYSROOT})
else()
  set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
endif()

# The build links with mold where this machine has it (CMakeLists.txt): the cross compiler looks
# for it under its own name only, so a folder holding that name is put on its search path.
find_program(QUILLARY_CROSS_MOLD NAMES ld.mold mold)
if(QUILLARY_CROSS_MOLD)
  set(linker_dir ${CMAKE_BINARY_DIR}/cross-linker)
  file(MAKE_DIRECTORY ${linker_dir})
  file(CREATE_LINK ${QUILLARY_CROSS_MOLD} ${linker_dir}/ld.mold SYMBOLIC)
  string(APPEND link_flags " -B${linker_dir}/")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")

set(QT_HOST_PATH /usr CACHE PATH "This machine's Qt, whose moc the build runs")
execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE host_multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(host_multiarch)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${host_multiarch}/cmake CACHE PATH "This machine's Qt CMake packages")
endif()
