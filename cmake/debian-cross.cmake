# What every toolchain file beside this one shares: Debian's cross compiler
# for the triplet `debian_triplet`, its libraries and headers (the
# libc6-dev-*-cross sysroot in /usr/TRIPLET), and qemu-user, which runs the
# programs built with it (the build runs GoogleTest's test lister under it).
# The file that includes this one sets CMAKE_SYSTEM_PROCESSOR, the triplet
# and `qemu_cpu`, the name of the qemu-user program's processor.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${debian_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${debian_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${debian_triplet})

set(CMAKE_FIND_ROOT_PATH /usr/${debian_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries are looked for in the sysroot first: the loader would take
# the paths that this machine's /etc/ld.so.cache lists for its own 32-bit
# libraries (Debian's libc6-i386, another build of the C library) and mix
# them with the sysroot's loader, which hangs at the first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_cpu} -L /usr/${debian_triplet}
                                  -E LD_LIBRARY_PATH=/usr/${debian_triplet}/lib)
