# 32-bit x86 Linux with Debian's cross compilers (g++-12-i686-linux-gnu).
# Arithmetic goes through SSE2, never the x87 unit: x87 keeps intermediates
# in 80 bits, so results would round differently from every other target
# (and the library's floating-point check refuses such a build at run time).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEK_CROSS_TRIPLE i686-linux-gnu)
set(ZEK_CROSS_QEMU qemu-i386)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
