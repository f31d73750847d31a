# Shared part of the router toolchain files: Debian's cross toolchain for
# VR_TRIPLE, the target's libraries and headers from its own root only, and
# the test programs run under the matching qemu-user emulator (VR_QEMU).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VR_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VR_TRIPLE}-g++)
set(CMAKE_STRIP ${VR_TRIPLE}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${VR_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables and gtest discovery run under user-mode emulation.
find_program(VR_QEMU_${VR_QEMU} qemu-${VR_QEMU}-static qemu-${VR_QEMU})
if(VR_QEMU_${VR_QEMU})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VR_QEMU_${VR_QEMU}})
endif()
