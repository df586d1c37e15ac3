# 64-bit Arm Linux with Debian's cross compilers (g++-12-aarch64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEK_CROSS_TRIPLE aarch64-linux-gnu)
set(ZEK_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
