# Cross build for 32-bit little-endian MIPS (mips32r2, hardware floating
# point) with Debian's mipsel-linux-gnu toolchain; the programs it builds run
# here under qemu-mipsel-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_STRIP mipsel-linux-gnu-strip)

set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables and gtest discovery run under user-mode emulation.
find_program(VR_QEMU_MIPSEL qemu-mipsel-static qemu-mipsel)
if(VR_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VR_QEMU_MIPSEL})
endif()
