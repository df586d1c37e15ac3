# What every cross build with Debian's cross compilers shares.  The
# including toolchain file sets ZEK_CROSS_TRIPLE (aarch64-linux-gnu) and
# ZEK_CROSS_QEMU (qemu-aarch64); programs built here run under qemu-user
# with the target's libraries from /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZEK_CROSS_TRIPLE}-gcc-12)
set(CMAKE_CXX_COMPILER ${ZEK_CROSS_TRIPLE}-g++-12)
set(CMAKE_FIND_ROOT_PATH /usr/${ZEK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEK_CROSS_QEMU} -L /usr/${ZEK_CROSS_TRIPLE})
