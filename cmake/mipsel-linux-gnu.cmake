# Cross build for 32-bit little-endian MIPS (mips32r2, hardware floating
# point: MT7621 and its kin) with Debian's mipsel-linux-gnu toolchain; the
# programs it builds run here under qemu-mipsel-static.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(VR_TRIPLE mipsel-linux-gnu)
set(VR_QEMU mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
