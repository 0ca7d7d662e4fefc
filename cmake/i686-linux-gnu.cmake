# Debian's cross compiler for i386 (i686-linux-gnu), its programs run by qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(debian_triplet i686-linux-gnu)
set(qemu_cpu i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
