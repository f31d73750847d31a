# Cross build for 32-bit big-endian MIPS (mips32r2, hardware floating point:
# ath79's 24Kc and 74Kc cores) with Debian's mips-linux-gnu toolchain; the
# programs it builds run here under qemu-mips-static.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(VR_TRIPLE mips-linux-gnu)
set(VR_QEMU mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
