# Debian's cross compiler for s390x (s390x-linux-gnu), its programs run by qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(debian_triplet s390x-linux-gnu)
set(qemu_cpu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
